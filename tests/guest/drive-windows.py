#!/usr/bin/python3
"""Drives the installed kilnstick and slabwise as a user would, through the accessibility bus
of an X server of its own: widgets are found by the texts and roles the windows show, and
what the programs wrote is read back through the kernel's own units.

Runs in the test guest as the user that as-user.sh starts, beside the installed programs:
    drive-windows.py --kvsim KVSIM --kvgadget KVGADGET
The stick is served by kvgadget through the root server of as-user.sh (KV_GADGET_REQUESTS).
With --sim MACHINE_FOLDER it runs on a simulated machine instead, outside the guest, and
reads the results back with kvsim.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PROGRAMS = os.path.dirname(os.path.abspath(sys.argv[0]))

BURN_SUCCESS = "Burning success！"
START_BURNING = "Start burning？"
CONFIRM_PARTITION = "Confirm the start partition?\nAfter the partition, the data will be destroyed."
REINSERT = "Remove and re-insert the device."


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def run(args, **kwargs):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if r.returncode != 0:
        raise Failure(f"{' '.join(args)} ended with {r.returncode}:\n{r.stdout}")
    return r.stdout


# The programs under test: a wait ends at once when one of them has ended.
running = {}


def wait_for(what, probe, seconds):
    end = time.monotonic() + seconds
    while True:
        for name, process in running.items():
            if process.poll() is not None:
                raise Failure(f"{name} ended with status {process.returncode} while waiting for {what}")
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"{what}: not within {seconds} s")
        time.sleep(0.25)


# ---------------------------------------------------------------- the desktop session

class Session:
    """Xvfb, a session bus and the accessibility bus, all this user's own."""

    def __init__(self, folder):
        self.children = []
        runtime = os.path.join(folder, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.environ["XDG_RUNTIME_DIR"] = runtime
        # The server takes a free display number and says which.
        read, write = os.pipe()
        with open(os.path.join(folder, "xvfb.log"), "w") as out:
            self.children.append(subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                stdout=out, stderr=subprocess.STDOUT, pass_fds=(write,)))
        os.close(write)
        with os.fdopen(read) as answer:
            display = answer.readline().strip()
        if not display:
            raise Failure(f"Xvfb did not start: {open(os.path.join(folder, 'xvfb.log')).read()}")
        os.environ["DISPLAY"] = f":{display}"
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
        self.children.append(bus)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        if not os.environ["DBUS_SESSION_BUS_ADDRESS"]:
            raise Failure("the session bus gave no address")
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                   os.path.join(folder, "at-spi.log"))
        # Qt asks the bus itself and registers its windows only when told to.
        os.environ["QT_QPA_PLATFORM"] = "xcb"
        os.environ["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        os.environ["LC_ALL"] = "C.UTF-8"

    def spawn(self, args, logfile):
        with open(logfile, "w") as out:
            self.children.append(subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT))
        return self.children[-1]

    def close(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()


# ---------------------------------------------------------------- widgets on the bus

class Desktop:
    def __init__(self):
        import pyatspi  # after the session's environment is set
        self.at = pyatspi
        self.registry = pyatspi.Registry

    def application(self, name, seconds=90):
        def probe():
            desktop = self.registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.name == name:
                    return app
            return None
        return wait_for(f"the application {name} on the accessibility bus", probe, seconds)

    def showing(self, node):
        states = node.getState()
        return states.contains(self.at.STATE_SHOWING) and states.contains(self.at.STATE_VISIBLE)

    def all(self, root, role=None, name=None, showing=True):
        """Every node below root (root included) with the role and name given."""
        found, stack = [], [root]
        while stack:
            node = stack.pop()
            if node is None:
                continue
            try:
                if showing and node is not root and not self.showing(node):
                    continue
                if (role is None or node.getRole() == role) and (name is None or node.name == name):
                    found.append(node)
                stack.extend(node.getChildAtIndex(i) for i in reversed(range(node.childCount)))
            except Exception:  # a node that went away while the tree was walked
                continue
        return found

    def one(self, root, role, name, seconds=60, within=None):
        """The one showing node of the role and name; within: the title of a group around it."""
        def probe():
            roots = [root] if within is None else self.all(root, self.at.ROLE_PANEL, within)
            nodes = [n for r in roots for n in self.all(r, role, name)]
            return nodes[0] if len(nodes) == 1 else None
        what = f"one showing {role} '{name}'"
        return wait_for(what + (f" in '{within}'" if within else ""), probe, seconds)

    def press(self, node):
        action = node.queryAction()
        if action.nActions < 1:
            raise Failure(f"'{node.name}' has no action")
        action.doAction(0)

    def text(self, node):
        t = node.queryText()
        return t.getText(0, t.characterCount)

    def boxes(self, app):
        """The top-level windows of app but its main window: message boxes and dialogs."""
        windows = (app.getChildAtIndex(i) for i in range(app.childCount))
        return [w for w in windows if w is not None and w.getRole() != self.at.ROLE_FRAME]

    def dialog_with(self, app, label, seconds):
        """The message box of app that shows a label of this text."""
        def probe():
            return next((w for w in self.boxes(app) if self.all(w, self.at.ROLE_LABEL, label)), None)
        return wait_for(f"a box of {app.name} that shows '{label}'", probe, seconds)

    def messages(self, app):
        """The texts of the boxes that app shows, for the failure messages."""
        return [f"{w.name}: {n.name}" for w in self.boxes(app) for n in self.all(w, self.at.ROLE_LABEL) if n.name]

    def answer(self, app, label, button, seconds):
        """Waits for a message box showing label and presses its button."""
        try:
            box = self.dialog_with(app, label, seconds)
        except Failure as f:
            raise Failure(f"{f}; it shows: {self.messages(app)}")
        self.press(self.one(box, self.at.ROLE_PUSH_BUTTON, button))
        wait_for(f"the box '{label}' to close", lambda: not self.all(box, self.at.ROLE_LABEL, label), 30)


def start(program):
    log(f"starting {program}")
    running[program] = subprocess.Popen([os.path.join(PROGRAMS, program)])
    return running[program]


def stop(process):
    for name in [n for n, p in running.items() if p is process]:
        del running[name]
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ---------------------------------------------------------------- the stick

class GuestStick:
    """A simulated stick folder served as a real USB device by kvgadget, through root's server."""

    def __init__(self, folder, kvsim, kvgadget, name="kv"):
        self.kvgadget, self.name = kvgadget, name
        self.requests = os.environ.get("KV_GADGET_REQUESTS", "")
        if not self.requests:
            raise Failure("KV_GADGET_REQUESTS names no root server (run through as-user.sh)")
        self.serial = 0
        self.folder = os.path.join(folder, "machine", name)
        run([kvsim, "create", self.folder, "--size", "4GiB", "--controller-name", "KV620", "--cd-size", "720MiB"])
        self.usb = self.gadget("stick", name, self.folder, "dummy_udc.0")
        self.find_units()

    def gadget(self, *args):
        self.serial += 1
        base = os.path.join(self.requests, f"{os.getpid()}-windows-{self.serial}")
        with open(base + ".tmp", "w") as request:
            request.write("\n".join([self.kvgadget, *args]) + "\n")
        os.rename(base + ".tmp", base + ".req")
        wait_for(f"the gadget server's answer to {' '.join(args)}", lambda: os.path.exists(base + ".rep"), 300)
        with open(base + ".rep") as reply:
            status = reply.readline().strip()
            output = reply.read()
        try:
            os.remove(base + ".rep")
        except OSError:
            pass  # root's answer in the sticky folder; the guest ends with it
        if status != "0":
            raise Failure(f"gadget.sh {' '.join(args)} ended with {status}: {output}")
        lines = output.strip().splitlines()
        return lines[-1] if lines else ""

    def find_units(self):
        self.disk = self.cdrom = None
        usb = f"/sys/bus/usb/devices/{self.usb}"
        for root, dirs, _ in os.walk(usb):
            if os.path.basename(root) == "block":
                for unit in dirs:
                    if unit.startswith("sr"):
                        self.cdrom = "/dev/" + unit
                    else:
                        self.disk = "/dev/" + unit
                dirs.clear()
        if not self.disk or not self.cdrom:
            raise Failure(f"the stick at {usb} shows disk {self.disk} and CD-ROM {self.cdrom}")
        log(f"stick {self.usb}: disk {self.disk}, CD-ROM {self.cdrom}")

    def disc_bytes(self, count, into):
        run(["udevadm", "settle", "--timeout=120"])
        with open(self.cdrom, "rb") as unit:
            data = unit.read(count)
        with open(into, "wb") as out:
            out.write(data)
        return into

    def disk_bytes(self):
        with open(f"/sys/class/block/{os.path.basename(self.disk)}/size") as size:
            return int(size.read()) * 512

    def reinsert(self):
        self.gadget("unplug", self.name)
        self.usb = self.gadget("replug", self.name)
        self.find_units()

    def disk_node(self, folder):
        return self.disk

    def remove(self):
        self.gadget("remove", self.name)


class SimStick:
    """The same stick on a simulated machine, read back with kvsim (for work outside the guest)."""

    def __init__(self, machine, kvsim, name="kv"):
        self.kvsim = kvsim
        self.folder = os.path.join(machine, name)
        shutil.rmtree(machine, ignore_errors=True)
        run([kvsim, "create", self.folder, "--size", "4GiB", "--controller-name", "KV620", "--cd-size", "720MiB"])
        os.environ["KV_SIM_MACHINE"] = machine

    def disc_bytes(self, count, into):
        run([self.kvsim, "extract", self.folder, "cd", into])
        with open(into, "r+b") as f:
            f.truncate(count)
        return into

    def disk_bytes(self):
        return None

    def reinsert(self):
        pass

    def disk_node(self, folder):
        image = os.path.join(folder, "public.img")
        run([self.kvsim, "extract", self.folder, "public", image])
        return image

    def remove(self):
        pass


# ---------------------------------------------------------------- the two programs

def iso_image(folder):
    source = os.path.join(folder, "source")
    os.makedirs(os.path.join(source, "sub"), exist_ok=True)
    with open(os.path.join(source, "data.bin"), "wb") as f:
        f.write(bytes((i * 7 + i // 251) & 0xFF for i in range(300001)))
    with open(os.path.join(source, "sub", "note.txt"), "w") as f:
        f.write("burned through the windows\n")
    image = os.path.join(folder, "driven.iso")
    run(["genisoimage", "-quiet", "-J", "-r", "-V", "DRIVEN", "-o", image, source])
    return image


def size_text(size):
    """The size as the image picker shows it, for an image between 1 KiB and 1 MiB."""
    assert 1024 < size <= 1 << 20
    tenths = size * 10 // 1024
    return f"{tenths // 10}{'' if tenths % 10 == 0 else f'.{tenths % 10}'}K Bytes"


def burn(d, stick, folder):
    image = iso_image(folder)
    at = d.at
    program = start("kilnstick")
    try:
        app = d.application("kilnstick")
        main = wait_for("Kilnstick's window", lambda: next(
            (w for w in d.all(app, at.ROLE_FRAME) if w.name.startswith("Kilnstick")), None), 60)
        log(f"window '{main.name}'")
        target = d.one(main, at.ROLE_COMBO_BOX, None, within="Please select REVA :")
        wait_for("a stick in the target list", lambda: target.name, 60)
        log(f"target '{target.name}'")

        d.press(d.one(main, at.ROLE_PUSH_BUTTON, "...", within="Please select source image file :"))
        picker = wait_for("the file dialog", lambda: next(
            (w for w in d.all(app, at.ROLE_DIALOG) if d.all(w, at.ROLE_TEXT, "File name:")), None), 60)
        name_field = d.one(picker, at.ROLE_TEXT, "File name:")
        field = name_field.queryEditableText()
        field.setTextContents("")
        field.insertText(0, image, len(image))
        wait_for("the typed path in the name field", lambda: d.text(name_field) == image, 20)
        d.press(d.one(picker, at.ROLE_PUSH_BUTTON, "Open"))
        wait_for("the file dialog to close", lambda: not d.all(picker, at.ROLE_TEXT, "File name:"), 30)
        chosen = d.one(main, at.ROLE_TEXT, None, within="Please select source image file :")
        wait_for("the chosen path in the window", lambda: d.text(chosen) == image, 20)
        shown = size_text(os.path.getsize(image))
        d.one(main, at.ROLE_LABEL, shown, 20, within="Please select source image file :")
        log(f"the window shows the image's size: {shown}")

        d.press(d.one(main, at.ROLE_PUSH_BUTTON, "Burn"))
        d.answer(app, START_BURNING, "OK", 60)
        log("burning")
        d.answer(app, BURN_SUCCESS, "OK", 180)
        log("burned")
    finally:
        stop(program)

    size = os.path.getsize(image)
    read = stick.disc_bytes(size, os.path.join(folder, "read-back.iso"))
    with open(image, "rb") as a, open(read, "rb") as b:
        if a.read() != b.read():
            raise Failure(f"the CD-ROM unit does not read back the {size} bytes of {image}")
    log(f"the CD-ROM unit reads back the {size} bytes burned")


def slider_in(d, window, group_label):
    """The slider of the group that shows group_label."""
    def probe():
        for group in d.all(window, d.at.ROLE_PANEL):
            if d.all(group, d.at.ROLE_LABEL, group_label):
                sliders = d.all(group, d.at.ROLE_SLIDER)
                if len(sliders) == 1:
                    return sliders[0]
        return None
    return wait_for(f"the slider beside '{group_label}'", probe, 30)


def set_slider(d, slider, value):
    v = slider.queryValue()
    v.currentValue = value
    wait_for(f"the slider at {value}", lambda: int(slider.queryValue().currentValue) == value, 20)


def layout(d, stick, folder):
    at = d.at
    before = stick.disk_bytes()
    program = start("slabwise")
    try:
        app = d.application("Slabwise")

        def ready():
            # The agreement, when the program shows one, comes before the first drive list.
            for agreement in d.all(app, at.ROLE_DIALOG, "License Agreement"):
                log("accepting the agreement")
                agree = d.one(agreement, at.ROLE_CHECK_BOX, "I Agree")
                d.press(agree)
                wait_for("the agreement ticked", lambda: agree.getState().contains(at.STATE_CHECKED), 20)
                d.press(d.one(agreement, at.ROLE_PUSH_BUTTON, "Next"))
                wait_for("the agreement to close", lambda: not d.all(app, at.ROLE_DIALOG, "License Agreement"), 30)
            for window in d.all(app, at.ROLE_FRAME):
                if window.name.startswith("Slabwise") and any(c.name for c in d.all(window, at.ROLE_COMBO_BOX)):
                    return window
            return None
        main = wait_for("Slabwise's window with a stick in its drive list", ready, 90)
        log(f"window '{main.name}'")

        d.press(d.one(main, at.ROLE_RADIO_BUTTON, "Multi-Function"))
        wait_for("Multi-Function chosen", lambda: d.one(main, at.ROLE_RADIO_BUTTON, "Multi-Function")
                 .getState().contains(at.STATE_CHECKED), 20)
        d.press(d.one(main, at.ROLE_PUSH_BUTTON, "Partition"))
        cd = slider_in(d, main, "CD/DVD Partition Space")
        set_slider(d, cd, 2)
        set_slider(d, slider_in(d, main, "Security Partition Space"), 200)
        public = wait_for("the public size", lambda: next(
            (n.name for n in d.all(main, at.ROLE_LABEL) if n.name.startswith("Public Partition Space : ")), None), 20)
        log(public)
        if public.endswith("N/A"):
            raise Failure(f"the layout leaves no public area: {public}")

        d.press(d.one(main, at.ROLE_PUSH_BUTTON, "Partition"))
        d.answer(app, CONFIRM_PARTITION, "OK", 60)
        log("writing the layout")
        d.answer(app, REINSERT, "OK", 180)
        log("layout written")
    finally:
        stop(program)

    # As the message asks.
    stick.reinsert()
    node = stick.disk_node(folder)
    after = stick.disk_bytes()
    if before is not None and (after == 0 or after == before):
        raise Failure(f"the disk unit keeps its size of {before} bytes (now {after})")
    report = run(["fsck.fat", "-n", node])
    log(f"fsck.fat -n {node}:\n{report}")


def main():
    global PROGRAMS
    parser = argparse.ArgumentParser()
    parser.add_argument("--kvsim", required=True)
    parser.add_argument("--kvgadget", default="")
    parser.add_argument("--programs", default=PROGRAMS, help="the folder of the installed programs")
    parser.add_argument("--sim", help="a simulated machine's folder, in place of the guest's USB devices")
    args = parser.parse_args()
    PROGRAMS = args.programs

    folder = tempfile.mkdtemp(prefix="driven-windows-", dir=os.environ.get("TMPDIR", "/tmp"))
    session = None
    stick = None
    started = time.monotonic()
    try:
        stick = SimStick(args.sim, args.kvsim) if args.sim else GuestStick(folder, args.kvsim, args.kvgadget)
        session = Session(folder)
        d = Desktop()
        burn(d, stick, folder)
        layout(d, stick, folder)
    except Failure as failure:
        print(f"drive-windows: {failure}", file=sys.stderr, flush=True)
        for name in ("xvfb.log", "at-spi.log"):
            if os.path.exists(os.path.join(folder, name)):
                print(f"----- {name}\n{open(os.path.join(folder, name)).read()}", file=sys.stderr)
        return 1
    finally:
        if session:
            session.close()
        if stick:
            try:
                stick.remove()
            except Failure as failure:
                print(f"drive-windows: {failure}", file=sys.stderr)
        log(f"{time.monotonic() - started:.0f} s")
    shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
