# tools/check-layers over small trees of its own: each forbidden include fails the check and is
# named in its report, and the includes the layout allows pass.
import os
import subprocess
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-layers")

# Includes every tree is allowed: each room on the rooms below it, the X11 backend on xcb.
ALLOWED = {
    "src/platform/ui/window/Window.cpp": '#include "platform/rt/WinError.h"\n',
    "src/platform/ui/x11/X11Screen.cpp": "#include <xcb/xcb.h>\n#include <cairo-xcb.h>\n",
    "src/shared/foundation/KSString.cpp": '#include "platform/text/Text.h"\n',
    "src/connect/app/KSApp.cpp": '#include "shared/foundation/KSString.h"\n#include "platform/ui/window/Window.h"\n',
    "src/standins/reg/RegMain.cpp": '#include "platform/registry/Registry.h"\n',
    "src/agent/core/KSAgent.cpp": '#include "shared/broker/rpc/Token.h"\n',
}

# One forbidden include per case: the file, its line, and what the report must say.
FORBIDDEN = [
    ("src/platform/ui/window/Window.cpp", '#include "shared/foundation/KSString.h"', "upward include (platform)"),
    ("src/platform/registry/Hive.cpp", '#include "standins/reg/RegMain.h"', "upward include (platform)"),
    ("src/platform/mfc/app/Wnd.cpp", '#include "connect/app/KSApp.h"', "upward include (platform)"),
    ("src/platform/com/Com.cpp", '#  include "agent_config/ConfigApp.h"', "upward include (platform)"),
    ("src/shared/gui/KSGui.cpp", '#include "desktop/KSDesktop.h"', "upward include (shared)"),
    ("src/shared/devices/KSUSB.cpp", '#include "standins/usbredirector/Override.h"', "upward include (shared)"),
    ("src/connect/launch/KSUsb.cpp", '#include "standins/usbredirector/Override.h"', "stand-in's code included by a product (connect)"),
    ("src/credential_provider/KSProvider.cpp", '#include "standins/logonui/LogonScreen.h"',
     "stand-in's code included by a product (credential_provider)"),
    ("src/standins/logonui/LogonScreen.cpp", '#include "credential_provider/KSProvider.h"', "stand-in includes the system"),
    ("src/standins/sc/ScMain.cpp", '#include "shared/logging/KSLog.h"', "stand-in includes the system"),
    ("src/platform/ui/window/Backend.cpp", "#include <xcb/xcb.h>", "X11 header outside src/platform/ui/x11"),
    ("src/platform/ui/input/Input.cpp", "#include <X11/Xlib.h>", "X11 header outside src/platform/ui/x11"),
    ("src/platform/ui/input/KeyboardLayout.h", "#include <xkbcommon/xkbcommon.h>", "X11 header outside src/platform/ui/x11"),
    ("src/connect/app/KSShot.cpp", '#include "cairo-xcb.h"', "X11 header outside src/platform/ui/x11"),
]


def make_tree(root, extra=None):
    files = dict(ALLOWED)
    if extra:
        path, line = extra
        files[path] = files.get(path, "") + line + "\n"
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


def run_check(root):
    return subprocess.run(["bash", CHECK, root], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def test_allowed_includes_pass(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            result = run_check(root)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("no include points up", result.stdout)

    def test_each_forbidden_include_fails_and_is_named(self):
        for path, line, heading in FORBIDDEN:
            with self.subTest(path=path, line=line):
                with tempfile.TemporaryDirectory() as root:
                    make_tree(root, (path, line))
                    result = run_check(root)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(heading, result.stderr)
                    self.assertIn(path + ":", result.stderr)
                    # only the offending file is reported
                    reported = [l for l in result.stderr.splitlines() if l.startswith("src/")]
                    self.assertEqual(len(reported), 1, result.stderr)

    def test_the_source_tree_passes(self):
        result = subprocess.run(["bash", CHECK], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
