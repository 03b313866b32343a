#!/usr/bin/python3
# Prints what the accessibility bus shows of the programs on the display as JSON: one entry per element with its
# role, name, text, screen box, states and the index of its parent, in document order. Elements that are not showing
# on screen are left out with their subtrees.
import json
import re
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

STATES = {
    'checked': Atspi.StateType.CHECKED,
    'pressed': Atspi.StateType.PRESSED,
    'focused': Atspi.StateType.FOCUSED,
    'enabled': Atspi.StateType.ENABLED,
    'editable': Atspi.StateType.EDITABLE,
    'selected': Atspi.StateType.SELECTED,
}


# The pieces of the text between embedded elements and line breaks, each with its box on screen. (Asking the web
# engine for lines by layout can end its process on a text made only of embedded elements.)
def pieces(node, text):
    out = []
    for m in re.finditer(r'[^\ufffc\n]+', text):
        words = m.group(0).strip()
        if not words:
            continue
        box = Atspi.Text.get_range_extents(node, m.start(), m.end(), Atspi.CoordType.SCREEN)
        out.append([words, box.x, box.y, box.width, box.height])
        if len(out) >= 200:
            break
    return out


def main():
    app_name = sys.argv[1] if len(sys.argv) > 1 else ''
    out = []

    def walk(node, parent, depth, in_page=False):
        if depth > 60:
            return
        try:
            role = node.get_role_name()
            name = node.get_name() or ''
            states = node.get_state_set()
        except Exception:
            return
        if in_page and not states.contains(Atspi.StateType.SHOWING):
            return
        entry = {'role': role, 'name': name, 'parent': parent, 'depth': depth}
        try:
            box = node.get_extents(Atspi.CoordType.SCREEN)
            entry['box'] = [box.x, box.y, box.width, box.height]
        except Exception:
            pass
        if "Text" in (node.get_interfaces() or []):
            try:
                count = Atspi.Text.get_character_count(node)
                entry['text'] = Atspi.Text.get_text(node, 0, count)
                entry['pieces'] = pieces(node, entry['text'])
            except Exception:
                pass
        entry['states'] = [k for k, v in STATES.items() if states.contains(v)]
        index = len(out)
        out.append(entry)
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                walk(child, index, depth + 1, in_page or role == 'document web')

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and (not app_name or app.get_name() == app_name):
            walk(app, -1, 0)
    json.dump(out, sys.stdout)


main()
