#!/usr/bin/python3
"""The update story played by an assistive-technology client through the accessibility tree
alone (AT-SPI, as a screen reader sees the updater): controls are found by role and name,
buttons pressed by their actions, message boxes answered in the tree, words and picture
descriptions read from it. Keys go through the X server once the serial-number field has
the focus. Writes what a screen reader would read at the main moments to --tree-out.

Usage: a11y_story.py --serial N [--tree-out FILE]
"""
import argparse
import subprocess
import sys
import time

import pyatspi

LIMIT = 60.0
NOT_READY = "Receiver not ready yet.  Click [OK] to restart VersionCheck."
BOARDS = ("MainBoard", "Decoder", "Panel", "DigiDec")
SWITCHES = {
    "Underside of the receiver": "The DIP switches are on the bottom of the receiver, under a metal plate held by a screw.",
    "DIP switches to set": "switch 1 ON, the others OFF",
    "DIP switches to return to": "all switches OFF",
}

started = time.monotonic()
tree_lines = []


def say(text):
    print(f"[{time.monotonic() - started:6.1f} s] {text}", flush=True)


def fail(text):
    say(f"FAILED: {text}")
    sys.exit(1)


def wait(what, condition, limit=LIMIT):
    end = time.monotonic() + limit
    while True:
        try:
            result = condition()
        except Exception:  # an object that went away while the tree changed: look again
            result = None
        if result:
            return result
        if time.monotonic() > end:
            fail(f"no {what} within {limit:.0f} s")
        time.sleep(0.1)


def showing(acc):
    states = acc.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def find(root, role, name):
    return pyatspi.findDescendant(
        root, lambda a: a is not None and a.getRoleName() == role and a.name == name and showing(a))


def must_find(root, role, name):
    return wait(f'{role} "{name}"', lambda: find(root, role, name))


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == "KX7391Updater":
            return app
    return None


def window(app, prefix):
    for w in app:
        if w is not None and w.name.startswith(prefix) and showing(w):
            return w
    return None


def alerts(app):
    return [w for w in app if w is not None and w.getRoleName() == "alert" and showing(w)]


def press(acc):
    action = acc.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        fail(f'"{acc.name}" has no Press action ({names})')
    say(f'press "{acc.name}"')
    action.doAction(names.index("Press"))


def sensitive(acc):
    return acc.getState().contains(pyatspi.STATE_SENSITIVE)


def alert_text(alert):
    texts = [a.name for a in pyatspi.findAllDescendants(alert, lambda a: a.getRoleName() == "label") if a.name]
    return "\n".join(texts)


def answer_alert(alert):
    text = alert_text(alert)
    say(f'message box: "{text}"')
    press(must_find(alert, "push button", "OK"))
    return text


def state_word(root, board):
    return find(root, "label", f"{board} state").description


def read_aloud(title, root):
    """What a screen reader reads of a window: role, name, description, value, states."""
    tree_lines.append(f"== {title}: {root.getRoleName()} \"{root.name}\"")

    def walk(acc, depth):
        for child in acc:
            if child is None or not showing(child):
                continue
            role = child.getRoleName()
            line = f"{'  ' * depth}{role} \"{child.name}\""
            if child.description:
                line += f" - {child.description}"
            if role == "progress bar":
                line += f" [{child.queryValue().currentValue:.0f}]"
            states = child.getState()
            if not states.contains(pyatspi.STATE_SENSITIVE):
                line += " (dimmed)"
            if states.contains(pyatspi.STATE_FOCUSED):
                line += " (focused)"
            if role not in ("filler", "panel", "scroll bar") or child.name:
                tree_lines.append(line)
            if role not in ("combo box", "scroll bar"):
                walk(child, depth + 1)

    walk(root, 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serial", required=True)
    parser.add_argument("--tree-out")
    args = parser.parse_args()

    app = wait("updater in the accessibility tree", application)
    main_window = wait("main window", lambda: window(app, "KX7391Updater"))
    say(f'main window "{main_window.name}"')

    # Step 2: the serial number, typed into the focused field and ended with Enter, as a
    # barcode scanner does; the focus stays in the field.
    field = must_find(main_window, "text", "Receiver's serial number")
    subprocess.run(["xdotool", "search", "--name", "^KX7391Updater  [(]", "windowfocus", "--sync"], check=True)
    field.queryComponent().grabFocus()
    wait("focus in the serial-number field", lambda: field.getState().contains(pyatspi.STATE_FOCUSED))
    digidec = must_find(main_window, "push button", "DigiDec")
    if sensitive(digidec):
        fail("DigiDec is enabled before any serial number")
    subprocess.run(["xdotool", "type", "--delay", "30", args.serial], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    wait("DigiDec enabled by the serial number taken with Enter", lambda: sensitive(digidec), 10)
    if not field.getState().contains(pyatspi.STATE_FOCUSED):
        fail("the focus left the serial-number field")
    say(f'serial number {field.queryText().getText(0, -1)} taken with Enter')

    # Step 5: VersionCheck. The receiver is still starting: its message box is answered in
    # the tree (after a moment, as a person reads it) until the check is answered.
    press(must_find(main_window, "push button", "VersionCheck"))
    boxes = []

    def answered():
        for alert in alerts(app):
            time.sleep(1.0)
            boxes.append(answer_alert(alert))
        return state_word(main_window, "VersionCheck") == "answered"

    wait('VersionCheck state "answered"', answered)
    if not boxes or any(text != NOT_READY for text in boxes):
        fail(f'expected the box "{NOT_READY}" at least once, got {boxes}')
    for board in BOARDS:
        word = state_word(main_window, board)
        description = find(main_window, "push button", board).description
        say(f'{board}: state "{word}", button "{description}"')
        if word != "update" or not description.startswith("update; "):
            fail(f"{board} does not say update")
    read_aloud("after VersionCheck", main_window)

    # Step 6: the MainBoard's writer; its pictures say which switches to set and where.
    press(must_find(main_window, "push button", "MainBoard"))
    writer = wait("MainBoard writer window", lambda: window(app, "MainBoard  ["))
    say(f'writer window "{writer.name}"')
    for name, description in SWITCHES.items():
        picture = wait(f'picture "{name}"', lambda: pyatspi.findDescendant(writer, lambda a: a is not None and a.name == name))
        say(f'picture "{name}": "{picture.description}"')
        if picture.description != description:
            fail(f'picture "{name}" says "{picture.description}", not "{description}"')
    read_aloud("MainBoard writer before WRITE START", writer)

    press(must_find(writer, "push button", "WRITE START"))
    seen = []

    def written():
        word = state_word(main_window, "MainBoard")
        if not seen or seen[-1] != word:
            seen.append(word)
            say(f'MainBoard state "{word}"')
        return word == "written"

    wait('MainBoard state "written"', written, 90)
    if alerts(app):
        fail(f'a message box appeared: "{alert_text(alerts(app)[0])}"')
    read_aloud("MainBoard writer at the end", writer)
    press(must_find(writer, "push button", "OK"))
    wait("writer window closed", lambda: window(app, "MainBoard  [") is None, 10)

    # Step 8: the second check confirms the write.
    press(must_find(main_window, "push button", "VersionCheck"))
    wait('VersionCheck state "answered"', lambda: state_word(main_window, "VersionCheck") == "answered")
    wait('MainBoard state "confirmed"', lambda: state_word(main_window, "MainBoard") == "confirmed", 10)
    description = find(main_window, "push button", "MainBoard").description
    say(f'MainBoard button: "{description}"')
    if description != "confirmed; 403A => 403A":
        fail(f'MainBoard button says "{description}"')
    read_aloud("after the second VersionCheck", main_window)

    if args.tree_out:
        with open(args.tree_out, "w", encoding="utf-8") as out:
            out.write("\n".join(tree_lines) + "\n")
    say("the story was played through the accessibility tree alone")


if __name__ == "__main__":
    main()
