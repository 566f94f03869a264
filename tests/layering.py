#!/usr/bin/env python3
"""Fails when a file under src/ or sim/ includes a header of a layer above its own.

Each folder may include its own headers and those of the layers listed for it; a folder that is
not listed is an error too, so a new layer is placed in the order before it is used.
"""
import re
import sys
from pathlib import Path

BELOW = {
    "common": set(),
    "formats": {"common"},
    "link": {"common", "formats"},
    "monitor": {"common", "formats", "link"},
    # The loaders speak the monitor's frames.
    "boot": {"common", "formats", "link", "monitor"},
    "base": {"common", "formats", "link"},
    "jobs": {"common", "formats", "link", "monitor", "boot", "base"},
    "cli": {"common", "formats", "link", "monitor", "boot", "base", "jobs"},
    "ui": {"common", "formats", "link", "monitor", "boot", "base", "jobs"},
    "app": {"common", "formats", "link", "monitor", "boot", "base", "jobs", "ui"},
    # The virtual terminal is the terminal's side: it shares the byte formats, never the
    # tool's protocol code.
    "sim": {"common", "formats"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
SOURCES = {".h", ".hpp", ".cpp", ".in"}


def layer_of(path: Path, root: Path) -> str:
    rel = path.relative_to(root).parts
    return rel[1] if rel[0] == "src" else rel[0]


def check(root: Path) -> list[str]:
    errors = []
    files = [p for d in ("src", "sim") for p in sorted((root / d).rglob("*"))
             if p.is_file() and p.suffix in SOURCES]
    for path in files:
        layer = layer_of(path, root)
        if layer not in BELOW:
            errors.append(f"{path.relative_to(root)}: folder '{layer}' has no place in the layers")
            continue
        allowed = BELOW[layer] | {layer}
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if match and match.group(1) in BELOW and match.group(1) not in allowed:
                errors.append(f"{path.relative_to(root)}:{number}: {layer}/ includes "
                              f"{match.group(1)}/, a layer above it or beside it")
    if not files:
        errors.append(f"{root}: no sources found under src/ or sim/")
    return errors


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    errors = check(root)
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
