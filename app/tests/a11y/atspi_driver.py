"""Drives the real app the way a screen-reader user does: through AT-SPI,
finding controls by role and visible text, never by coordinates or object
names. Shared by the accessibility test, the full-flow test and the demo.

Needs a display and the accessibility bus (see run-under-session)."""
import os
import subprocess
import time

import pyatspi

DEADLINE_S = 20


class Timeout(AssertionError):
    pass


def wait_for(what, fn, timeout=DEADLINE_S, every=0.2):
    """fn's first true result, polled until timeout seconds have passed."""
    end = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() >= end:
            raise Timeout("timed out after %gs waiting for %s" % (timeout, what))
        time.sleep(every)


def app_node(pid):
    """The application node of process pid on the accessibility bus."""
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        try:
            if a is not None and a.get_process_id() == pid:
                return a
        except Exception:
            pass
    return None


def _showing(n):
    return n.getState().contains(pyatspi.STATE_SHOWING)


def find(root, role, name, described=False, scrolled_away=False):
    """A showing node with this role and name (None when there is none).
    described: match the description instead (Qt names no password field).
    scrolled_away: also a node scrolled out of its page (Qt reports it
    invisible)."""

    def match(n):
        try:
            return (n.getRoleName() == role and (n.description if described else n.name) == name
                    and (scrolled_away or _showing(n)))
        except Exception:
            return False

    return pyatspi.findDescendant(root, match)


def type_into(node, text):
    """Focuses a text field through AT-SPI and types into it as key presses
    (Qt Quick's fields offer no editable-text interface)."""
    box = node.queryComponent()
    # Without a window manager, X sends keys to the window under the pointer.
    ext = box.getExtents(pyatspi.DESKTOP_COORDS)
    pyatspi.Registry.generateMouseEvent(ext.x + ext.width // 2, ext.y + ext.height // 2, pyatspi.MOUSE_ABS)
    assert box.grabFocus(), "no focus for %r" % node.name
    wait_for("the focus in a text field", lambda: node.getState().contains(pyatspi.STATE_FOCUSED))
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
    wait_for("the typed text", lambda: len(node.queryText().getText(0, -1)) == len(text))


def find_prefix(root, role, prefix):
    """A showing node with this role whose name starts with prefix."""

    def match(n):
        try:
            return n.getRoleName() == role and n.name.startswith(prefix) and _showing(n)
        except Exception:
            return False

    return pyatspi.findDescendant(root, match)


def names(root, role):
    """The names of every showing node with this role."""
    out = []

    def collect(n, depth=0):
        if depth > 60:
            return
        try:
            if n.getRoleName() == role and _showing(n):
                out.append(n.name)
            for i in range(n.childCount):
                collect(n.getChildAtIndex(i), depth + 1)
        except Exception:
            pass

    collect(root)
    return out


def window_active(app):
    """Whether a top-level window of the application node is the active one."""
    try:
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None and w.getState().contains(pyatspi.STATE_ACTIVE):
                return True
    except Exception:
        pass
    return False


def press(node):
    """The node's press action, as a screen reader's activate key does."""
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i).lower() in ("press", "click", "activate"):
            action.doAction(i)
            return
    raise AssertionError("no press action on %s %r" % (node.getRoleName(), node.name))


def _top_windows(d, pid):
    """(window, its WM protocols) of each top-level window of process pid."""
    from Xlib import X

    pid_atom = d.intern_atom("_NET_WM_PID")
    out = []
    for w in d.screen().root.query_tree().children:
        try:
            prop = w.get_full_property(pid_atom, X.AnyPropertyType)
            if prop and prop.value[0] == pid and w.get_attributes().map_state == X.IsViewable:
                out.append((w, w.get_wm_protocols() or []))
        except Exception:
            pass
    return out


def window_id(pid):
    """The X id of the shown top-level window of process pid, or None."""
    from Xlib import display

    d = display.Display()
    try:
        wins = _top_windows(d, pid)
        return wins[0][0].id if wins else None
    finally:
        d.close()


def resize_window(pid, width, height):
    """Resizes the shown top-level window of process pid (no window manager
    on Xvfb: the request applies as it is). False when there is none yet."""
    from Xlib import display

    d = display.Display()
    try:
        wins = _top_windows(d, pid)
        for w, _ in wins:
            w.configure(width=width, height=height)
        d.sync()
        return bool(wins)
    finally:
        d.close()


def screenshot(path, window=None):
    """A PNG of one X window (or the whole screen), with ImageMagick's import."""
    target = hex(window) if window else "root"
    subprocess.run(["import", "-display", os.environ.get("DISPLAY", ":0"), "-window", target, path],
                   check=True, timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def close_window(pid):
    """Asks the top-level windows of process pid to close, as a window
    manager's close button does (WM_DELETE_WINDOW). False when none is found."""
    from Xlib import X, display, protocol

    d = display.Display()
    try:
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        sent = False
        for w, wm_protocols in _top_windows(d, pid):
            if delete in wm_protocols:
                w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols,
                                                          data=(32, [delete, X.CurrentTime, 0, 0, 0])),
                             onerror=lambda err, *_: print("close_window:", err))
                sent = True
        d.sync()
        return sent
    finally:
        d.close()


class Cover:
    """Another program's window over the whole screen with the keyboard focus,
    as when the app's window is hidden behind others."""

    def __init__(self):
        from Xlib import X, display

        self.d = display.Display()
        screen = self.d.screen()
        self.w = screen.root.create_window(0, 0, screen.width_in_pixels, screen.height_in_pixels, 0,
                                           screen.root_depth, X.InputOutput, X.CopyFromParent,
                                           background_pixel=screen.white_pixel)
        self.w.map()
        self.w.configure(stack_mode=X.Above)
        self.d.sync()
        wait_for("the cover window mapped", lambda: self.w.get_attributes().map_state == X.IsViewable)
        self.d.set_input_focus(self.w, X.RevertToParent, X.CurrentTime)
        self.d.sync()

    def raised_above(self, pid):
        """Whether a shown top-level window of process pid is stacked above this one."""
        order = [w.id for w in self.d.screen().root.query_tree().children]  # bottom to top
        mine = order.index(self.w.id)
        return any(order.index(w.id) > mine for w, _ in _top_windows(self.d, pid))

    def close(self):
        self.w.destroy()
        self.d.close()
