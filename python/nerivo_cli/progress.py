"""Progress of a long import: a redrawn bar on a terminal, a few plain lines elsewhere."""
import contextlib
import shutil
import threading
import time


def _clock(seconds):
    seconds = int(seconds + 0.5)
    hours, rest = divmod(seconds, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"


class Progress:
    """Reports `done` of `total` units on `stream` (standard error for the command).

    On a terminal the line is redrawn in place at most ten times a second, with
    the rate and the time left. Anywhere else (a log file, a pipe, CI) a plain
    line is written each time another tenth is done or ten seconds have passed,
    so a log stays short and still shows that work goes on.

    `stage` names what runs while no unit is done (loading a model); inside
    `beating()` a thread redraws twice a second, so the clock moves on a
    terminal even while one long step runs.
    """

    BEAT_EVERY = 0.5

    REDRAW_EVERY = 0.1
    PLAIN_EVERY = 10.0

    def __init__(self, total, stream, unit="rows", interactive=None, clock=time.monotonic):
        self.total = max(int(total), 0)
        self.stream = stream
        self.unit = unit
        self.interactive = stream.isatty() if interactive is None else interactive
        self._clock = clock
        self._start = clock()
        self._last_draw = None
        self._last_tenth = 0
        self._lock = threading.RLock()
        self.stage = ""
        self.done = 0

    def set_stage(self, text):
        with self._lock:
            self.stage = text
            self.advance(0)

    @contextlib.contextmanager
    def beating(self):
        stop = threading.Event()

        def beat():
            while not stop.wait(self.BEAT_EVERY):
                self.advance(0)

        thread = threading.Thread(target=beat, name="progress", daemon=True)
        thread.start()
        try:
            yield self
        finally:
            stop.set()
            thread.join()

    def advance(self, count):
        with self._lock:
            self._advance(count)

    def _advance(self, count):
        self.done = min(self.done + count, self.total)
        now = self._clock()
        if self.interactive:
            if (self._last_draw is None or now - self._last_draw >= self.REDRAW_EVERY
                    or (count and self.done == self.total)):
                self._draw(now)
        else:
            tenth = self.done * 10 // self.total if self.total else 10
            due = self._last_draw is not None and now - self._last_draw >= self.PLAIN_EVERY
            if tenth > self._last_tenth or due:
                self._last_tenth = tenth
                self._last_draw = now
                self.stream.write(self._figures(now) + "\n")
                self.stream.flush()

    def finish(self):
        with self._lock:
            self.stage = ""
            self._finish()

    def _finish(self):
        if self.interactive and self._last_draw is not None:
            self._draw(self._clock())
            self.stream.write("\n")
            self.stream.flush()

    def _figures(self, now):
        elapsed = max(now - self._start, 1e-9)
        rate = self.done / elapsed
        share = self.done / self.total if self.total else 1.0
        text = f"{self.done}/{self.total} {self.unit} {share:4.0%}  {rate:,.0f} {self.unit}/s"
        if self.stage:
            text += f"  {self.stage}, {_clock(elapsed)}"
        elif self.done < self.total and rate > 0:
            text += f"  {_clock((self.total - self.done) / rate)} left"
        elif self.done < self.total:
            text += f"  {_clock(elapsed)}"
        else:
            text += f"  {_clock(elapsed)} in all"
        return text

    def _draw(self, now):
        self._last_draw = now
        figures = self._figures(now)
        columns = shutil.get_terminal_size((80, 24)).columns
        bar_width = max(columns - len(figures) - 4, 10)
        filled = bar_width * self.done // self.total if self.total else bar_width
        bar = "#" * filled + "-" * (bar_width - filled)
        # \r returns to the line's start; \x1b[K clears what a longer line left.
        self.stream.write(f"\r[{bar}] {figures}\x1b[K")
        self.stream.flush()
