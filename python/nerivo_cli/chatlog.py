"""Reading chat logs (CSV with a header, or JSON Lines) into messages to ingest.

A row that cannot become a message is not dropped quietly: it is returned as a
BadRow with its line number and the reason, and the caller reports it.
"""
import csv
import dataclasses
import datetime
import json
import math
import os

REQUIRED = ("text", "channel")
OPTIONAL = ("user_id", "timestamp", "salience")
KNOWN = REQUIRED + OPTIONAL

EXPORT_FORMAT = "nerivo-export"

_UTC = datetime.timezone.utc
_EARLIEST = datetime.datetime.min.replace(tzinfo=_UTC)


class NotAChatLog(ValueError):
    """The file as a whole cannot be read as a chat log (no header, missing columns)."""


@dataclasses.dataclass(frozen=True)
class Message:
    line: int
    text: str
    channel: str
    user_id: str | None = None
    salience: float | None = None
    timestamp: datetime.datetime | None = None


@dataclasses.dataclass(frozen=True)
class BadRow:
    line: int
    reason: str


@dataclasses.dataclass
class ChatLog:
    messages: list
    bad_rows: list
    ignored_fields: list  # columns or keys present in the file that are not read


def detect_format(path):
    """'csv', 'jsonl' or 'export' (a file written by Nerivo.export), from the
    name and the first line."""
    suffix = os.path.splitext(path)[1].lower()
    first = b""
    with open(path, "rb") as f:
        for raw in f:
            if raw.strip():
                first = raw.strip().removeprefix(b"\xef\xbb\xbf")
                break
    if first.startswith(b"{"):
        try:
            head = json.loads(first)
        except ValueError:
            head = None
        if isinstance(head, dict) and head.get("format") == EXPORT_FORMAT:
            return "export"
        if suffix != ".csv":
            return "jsonl"
    if suffix in (".jsonl", ".ndjson", ".json"):
        return "jsonl"
    return "csv"


def read_chat_log(path, fmt):
    """Reads every row of a 'csv' or 'jsonl' file. Raises NotAChatLog when the
    file cannot be a chat log at all, OSError when it cannot be read."""
    if fmt == "csv":
        return _read_csv(path)
    if fmt == "jsonl":
        return _read_jsonl(path)
    raise ValueError(f"unknown chat log format {fmt!r}")


def in_time_order(messages):
    """The messages ordered by timestamp, stably.

    Ingest order matters: a newer fact supersedes an older one, so a log whose
    parts were written out of order (one channel after another, say) is put
    back in time order. A row without a timestamp keeps its place right after
    the row before it in the file; rows before the first timestamp come first.
    """
    keyed = []
    current = _EARLIEST
    for position, message in enumerate(messages):
        if message.timestamp is not None:
            current = message.timestamp
        keyed.append((current, position, message))
    keyed.sort(key=lambda item: (item[0], item[1]))
    return [message for _, _, message in keyed]


def _has_surrogates(text):
    # Bytes that are not UTF-8 were decoded with surrogateescape into lone
    # surrogates; JSON can also spell one out (\udc80). Neither can be stored.
    return any("\ud800" <= ch <= "\udfff" for ch in text)


def _parse_timestamp(value):
    """RFC 3339 / ISO 8601 text (a time without an offset is UTC) or Unix seconds."""
    if isinstance(value, bool):
        raise ValueError("a timestamp cannot be true or false")
    if isinstance(value, (int, float)):
        seconds = float(value)
    else:
        text = value.strip()
        try:
            seconds = float(text)
        except ValueError:
            try:
                stamp = datetime.datetime.fromisoformat(text)
            except ValueError:
                raise ValueError(f"timestamp {value!r} is neither ISO 8601 nor Unix seconds") from None
            return stamp if stamp.tzinfo is not None else stamp.replace(tzinfo=_UTC)
    if not math.isfinite(seconds):
        raise ValueError(f"timestamp {value!r} is not a finite number")
    try:
        return datetime.datetime.fromtimestamp(seconds, _UTC)
    except (OverflowError, OSError, ValueError):
        raise ValueError(f"timestamp {value!r} is out of range") from None


def _parse_salience(value):
    if isinstance(value, bool):
        raise ValueError("salience cannot be true or false")
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"salience {value!r} is not a number") from None
    if not (0.0 <= number <= 1.0):  # also false for NaN
        raise ValueError(f"salience {value!r} is not between 0 and 1")
    return number


def _make_message(line, fields):
    """A Message from raw field values (str, or JSON values), or a BadRow."""
    try:
        text = fields.get("text")
        channel = fields.get("channel")
        user_id = fields.get("user_id")
        for name, value in (("text", text), ("channel", channel)):
            if value is None or (isinstance(value, str) and not value.strip()):
                raise ValueError(f"no {name}")
            if not isinstance(value, str):
                raise ValueError(f"{name} is not a string")
        if isinstance(user_id, int) and not isinstance(user_id, bool):
            user_id = str(user_id)  # chat exports often number their accounts
        if user_id is not None and not isinstance(user_id, str):
            raise ValueError("user_id is not a string")
        if isinstance(user_id, str) and not user_id.strip():
            user_id = None
        for name, value in (("text", text), ("channel", channel), ("user_id", user_id)):
            if value is None:
                continue
            if _has_surrogates(value):
                raise ValueError(f"{name} is not valid UTF-8")
            if "\x00" in value:
                raise ValueError(f"{name} contains a NUL character")
        salience = fields.get("salience")
        if isinstance(salience, str) and not salience.strip():
            salience = None
        if salience is not None:
            salience = _parse_salience(salience)
        timestamp = fields.get("timestamp")
        if isinstance(timestamp, str) and not timestamp.strip():
            timestamp = None
        if timestamp is not None:
            timestamp = _parse_timestamp(timestamp)
    except ValueError as e:
        return BadRow(line, str(e))
    return Message(line, text, channel, user_id, salience, timestamp)


def _read_csv(path):
    messages, bad = [], []
    # Long messages are allowed; the default limit (128 KiB) would reject them.
    csv.field_size_limit(max(csv.field_size_limit(), 64 * 1024 * 1024))
    with open(path, newline="", encoding="utf-8-sig", errors="surrogateescape") as f:
        reader = csv.reader(f)
        try:
            header = next(reader)
        except StopIteration:
            raise NotAChatLog("the file is empty; a CSV chat log starts with a header line "
                              "naming its columns (text,channel,user_id,...)") from None
        except csv.Error as e:
            raise NotAChatLog(f"line 1: {e}") from None
        names = [name.strip().lower() for name in header]
        missing = [name for name in REQUIRED if name not in names]
        if missing:
            raise NotAChatLog(
                f"the header (line 1) has no column {', '.join(missing)}; it names "
                f"{', '.join(repr(n) for n in names) or 'nothing'} and needs text and channel "
                f"(user_id, timestamp and salience are optional)")
        duplicated = sorted({name for name in names if name in KNOWN and names.count(name) > 1})
        if duplicated:
            raise NotAChatLog(f"the header (line 1) names {', '.join(duplicated)} more than once")
        ignored = [name for name in names if name not in KNOWN]
        last_line = reader.line_num
        while True:
            start = last_line + 1
            try:
                record = next(reader)
            except StopIteration:
                break
            except csv.Error as e:
                bad.append(BadRow(start, f"not valid CSV: {e}"))
                if reader.line_num == last_line:
                    break  # the reader cannot move past this point
                last_line = reader.line_num
                continue
            last_line = reader.line_num
            if not record or all(not cell.strip() for cell in record):
                continue  # a blank line holds no message
            if len(record) != len(names):
                bad.append(BadRow(start, f"{len(record)} fields where the header has {len(names)}"))
                continue
            fields = {name: cell for name, cell in zip(names, record) if name in KNOWN}
            row = _make_message(start, fields)
            (messages if isinstance(row, Message) else bad).append(row)
    return ChatLog(messages, bad, ignored)


def _read_jsonl(path):
    messages, bad = [], []
    ignored = []
    with open(path, "rb") as f:
        for number, raw in enumerate(f, start=1):
            if number == 1:
                raw = raw.removeprefix(b"\xef\xbb\xbf")
            if not raw.strip():
                continue
            try:
                value = json.loads(raw.decode("utf-8"))
            except UnicodeDecodeError:
                bad.append(BadRow(number, "not valid UTF-8"))
                continue
            except ValueError as e:
                bad.append(BadRow(number, f"not valid JSON: {e}"))
                continue
            if not isinstance(value, dict):
                bad.append(BadRow(number, f"a JSON {type(value).__name__} where an object was expected"))
                continue
            for key in value:
                if key not in KNOWN and key not in ignored:
                    ignored.append(key)
            row = _make_message(number, value)
            (messages if isinstance(row, Message) else bad).append(row)
    return ChatLog(messages, bad, ignored)
