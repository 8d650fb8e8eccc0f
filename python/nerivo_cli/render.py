"""Plain-text tables that line up with Chinese and other wide characters."""
import json
import unicodedata


def display_width(text):
    width = 0
    for ch in text:
        if unicodedata.combining(ch):
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


def clip(text, width):
    """`text` cut to at most `width` columns, with an ellipsis when cut."""
    if display_width(text) <= width:
        return text
    out, used = [], 0
    for ch in text:
        w = 0 if unicodedata.combining(ch) else (2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1)
        if used + w > width - 1:
            break
        out.append(ch)
        used += w
    return "".join(out) + "…"


def one_line(text):
    """A cell on one line: line breaks and tabs become spaces (leading spaces stay: they indent)."""
    return " ".join(str(text).replace("\t", " ").splitlines())


def table(headers, rows, max_width=None):
    """Rows of cells under a header (none when `headers` is None), columns padded
    to line up; the last column is clipped so a line fits in `max_width`
    columns when that is given."""
    cells = [[one_line(c) for c in row] for row in rows]
    if headers is not None:
        cells.insert(0, list(headers))
    columns = len(cells[0]) if cells else 0
    widths = [0] * columns
    for row in cells:
        for i, cell in enumerate(row[:-1]):
            widths[i] = max(widths[i], display_width(cell))
    lines = []
    for row in cells:
        parts = [cell + " " * (widths[i] - display_width(cell)) for i, cell in enumerate(row[:-1])]
        last = row[-1]
        if max_width is not None:
            room = max_width - sum(widths[:-1]) - 2 * (columns - 1)
            last = clip(last, max(room, 10))
        lines.append("  ".join(parts + [last]).rstrip())
    return "\n".join(lines)


def memory_text(content):
    """A memory's content as one line: the message text, or a fact or preference spelled out."""
    if isinstance(content, dict) and len(content) == 1:
        (kind, value), = content.items()
        if kind == "Text" and isinstance(value, str):
            return value
        if isinstance(value, dict):
            return " ".join(str(v) for v in value.values())
    return json.dumps(content, ensure_ascii=False)


def byte_size(count):
    size = float(count)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{count} B"
