#!/usr/bin/env python3
# Wayland counterpart of orvessa_xwin list: the windows the compositor knows, from sway's tree on standard input,
# one line each: ID VISIBLE(0|1) X Y WIDTH HEIGHT FOCUSED(0|1) URGENT(0|1) APP_ID NAME...
import json
import sys


def walk(node):
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        if child.get("shell") is not None:
            rect = child["rect"]
            app_id = (child.get("app_id") or "-").replace(" ", "_")
            flags = [int(bool(child.get(key))) for key in ("focused", "urgent")]
            print(child["id"], int(bool(child.get("visible"))), rect["x"], rect["y"], rect["width"],
                  rect["height"], *flags, app_id, child.get("name") or "")
        walk(child)


walk(json.load(sys.stdin))
