"""Certificates for TLS tests, made with the openssl command: certificate authorities,
server certificates with chosen subjectAltName entries (or only a subject), and client
certificates, all with prime256v1 keys so that making them is quick."""

import os
import subprocess


class Pki:
    """Keys and certificates under one directory: NAME.key and NAME.crt."""

    def __init__(self, directory):
        self.dir = directory

    def crt(self, name):
        return os.path.join(self.dir, name + ".crt")

    def key(self, name):
        return os.path.join(self.dir, name + ".key")

    def _run(self, *args):
        subprocess.run(("openssl",) + args, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    def make_ca(self, name, common_name):
        self._run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-days", "3", "-subj", "/CN=" + common_name,
                  "-keyout", self.key(name), "-out", self.crt(name))
        return self.crt(name)

    def issue(self, name, ca, subject, alt_names=""):
        """A certificate for subject ("/CN=db.sales.test" or "/O=Zembra") signed by ca, with
        the subjectAltName entries alt_names ("DNS:a,IP:127.0.0.1") unless empty."""
        csr = os.path.join(self.dir, name + ".csr")
        self._run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-subj", subject, "-keyout", self.key(name), "-out", csr)
        args = ["x509", "-req", "-days", "3", "-in", csr, "-CA", self.crt(ca),
                "-CAkey", self.key(ca), "-CAcreateserial", "-out", self.crt(name)]
        if alt_names:
            ext = os.path.join(self.dir, name + ".ext")
            with open(ext, "w") as f:
                f.write("subjectAltName=%s\n" % alt_names)
            args += ["-extfile", ext]
        self._run(*args)
        os.chmod(self.key(name), 0o600)
        return self.crt(name)
