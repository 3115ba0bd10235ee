"""Builds one Montserrat font per weight from npm's per-script files.

Usage: montserrat_faces.py <fontsource files dir> <out dir>

Each weight's Latin and Latin Extended files are merged into
montserrat-<weight>.ttf, named with the typographic family "Montserrat" and
the weight's style, so Qt finds every weight under one family. A file whose
bytes would not change is left alone, so the app's resources are not rebuilt.
"""

import io
import os
import sys

from fontTools.merge import Merger
from fontTools.ttLib import TTFont

STYLES = {400: "Regular", 500: "Medium", 600: "SemiBold", 700: "Bold", 800: "ExtraBold",
          900: "Black"}
SUBSETS = ("latin", "latin-ext")  # Latin first: it wins where both have a letter


def build(src, weight):
    files = [os.path.join(src, f"montserrat-{sub}-{weight}-normal.woff") for sub in SUBSETS]
    font = Merger().merge(files)
    font.flavor = None
    # The merge stamps the time; the source's dates keep the output the same.
    source_head = TTFont(files[0])["head"]
    font["head"].created = source_head.created
    font["head"].modified = source_head.modified
    font.recalcTimestamp = False
    style = STYLES[weight]
    # Regular and Bold keep the legacy family; the other weights have one of
    # their own there (ID 1/2) and the shared one as typographic family (16/17).
    legacy = weight in (400, 700)
    name = font["name"]
    for name_id in (1, 2, 4, 6, 16, 17):
        name.removeNames(nameID=name_id)
    for name_id, text in ((1, "Montserrat" if legacy else f"Montserrat {style}"),
                          (2, style if legacy else "Regular"), (4, f"Montserrat {style}"),
                          (6, f"Montserrat-{style}"), (16, "Montserrat"), (17, style)):
        name.setName(text, name_id, 3, 1, 0x409)
    data = io.BytesIO()
    font.save(data)
    return data.getvalue()


def main(src, out):
    for weight in STYLES:
        data = build(src, weight)
        path = os.path.join(out, f"montserrat-{weight}.ttf")
        if os.path.exists(path):
            with open(path, "rb") as f:
                if f.read() == data:
                    continue
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
