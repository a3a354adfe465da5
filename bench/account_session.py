"""A desktop session for the benches: the scripted account service of the
tests behind a test authority that only a private mount namespace trusts, a
private network namespace (the host's network changes do not wake the
desktop), a session bus and an unlocked keyring of its own. Needs root,
openssl, dbus-run-session and gnome-keyring-daemon."""
import json
import os
import pwd
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MOCK = os.path.join(HERE, "..", "tests", "support", "mock_account_service.py")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
TOKEN = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
USER_ID = "0190a4b2-7c3d-7e4f-8a1b-000000000001"
TRANSACTION = "0190a4b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b"
POLL_TOKEN = "_-7t7Ovq6ejn5uXk4-Lh4N_e3dzb2tnY19bV1NPS0dA"
USER = json.dumps({"id": USER_ID, "email": "owner@example.com"})


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(folder, names="IP:127.0.0.1"):
    """A test authority and a server certificate for `names` (subjectAltName entries)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "2", "-subj", "/CN=Virelant bench authority", "-addext",
            "basicConstraints=critical,CA:TRUE")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
            "-extfile", ext)
    with open(BUNDLE) as system, open(ca) as own, open(os.path.join(folder, "bundle.pem"), "w") as out:
        out.write(system.read() + "\n" + own.read())


class Mock:
    def __init__(self, folder, port=0):
        self.proc = subprocess.Popen(["python3", MOCK, "--cert", os.path.join(folder, "server.pem"), "--key",
                                      os.path.join(folder, "server.key"), "--port", str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.origin = f"https://127.0.0.1:{self.port}/"

    def call(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def default(self, path, status, body=""):
        self.call({"op": "default", "path": path, "answer": {"status": status, "body": body}})

    def answer_agreeably(self):
        """Sign-in approved at once; the session, its user and the Target registration accepted."""
        self.default("/api/auth/desktop/start", 202, json.dumps(
            {"transaction_id": TRANSACTION, "poll_token": POLL_TOKEN, "expires_in_seconds": 600,
             "poll_interval_seconds": 3}, separators=(",", ":")))
        self.default("/api/auth/desktop/poll", 200, '{"status":"approved"}')
        self.default("/api/auth/desktop/session", 200, '{"session_token":"%s","user":%s}' % (TOKEN, USER))
        self.default("/api/auth/desktop/targets/register", 204)
        self.default("/api/auth/desktop/me", 200, USER)

    def requests(self):
        return self.call({"op": "requests"})["requests"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def unlock_keyring(folder):
    """HOME in `folder`, and a keyring there created unlocked with a fixed password."""
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    os.environ["HOME"] = home
    os.environ.pop("XDG_DATA_HOME", None)
    keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="bench\n",
                             capture_output=True, text=True)
    for line in keyring.stdout.splitlines():
        name, _, value = line.partition("=")
        if value:
            os.environ[name] = value
    # Asked before the daemon owns its name, the bus would start another
    # daemon (with the bus's own HOME); the login collection comes a moment later.
    subprocess.run(["gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.secrets"], check=True)
    for _ in range(100):
        found = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                "/org/freedesktop/secrets/collection/login", "--method",
                                "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"],
                               capture_output=True, text=True)
        if found.stdout.strip() == "(<false>,)":
            return
        time.sleep(0.1)
    sys.exit("the keyring made no unlocked login collection")


def run_staged(args, me, session, host=None):
    """Runs `session(args)` inside the namespaces and the session bus: `me` is
    this script's command line without --stage and --folder; args carries
    `stage` and `folder`. A `host` name resolves to 127.0.0.1 there, and the
    test certificate is made for it too."""
    if args.stage == "outer":
        if os.geteuid() != 0:
            sys.exit("run it as root: it makes mount and network namespaces")
        with tempfile.TemporaryDirectory(prefix="virelant-bench-") as folder:
            make_ca(folder, f"DNS:{host},IP:127.0.0.1" if host else "IP:127.0.0.1")
            subprocess.run(["unshare", "-m", "-n", *me, "--stage", "mount", "--folder", folder], check=True)
    elif args.stage == "mount":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "--bind", os.path.join(args.folder, "bundle.pem"), BUNDLE], check=True)
        # The desktop keeps its account lock and settings below the home
        # directory of its user's passwd entry, whatever HOME says: a folder
        # of this run's own there, so runs side by side do not meet.
        library = os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, "Library")
        os.makedirs(library, mode=0o700, exist_ok=True)
        own = os.path.join(args.folder, "Library")
        os.makedirs(own, mode=0o700)
        subprocess.run(["mount", "--bind", own, library], check=True)
        if host:
            hosts = os.path.join(args.folder, "hosts")
            with open("/etc/hosts") as system, open(hosts, "w") as out:
                out.write(system.read() + f"\n127.0.0.1 {host}\n")
            subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
        os.execvp("dbus-run-session", ["dbus-run-session", "--", *me, "--stage", "session", "--folder",
                                       args.folder])
    else:
        session(args)
