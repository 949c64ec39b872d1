"""Certificates, keys, password hashes and web configuration files for the
tests of the exporter's own endpoint over TLS and with credentials, and an
HTTPS client for it."""

import base64
import contextlib
import http.client
import os
import socket
import ssl
import subprocess
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt


def bcrypt(password):
    """A bcrypt hash at the lowest cost, so that tests stay quick."""
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority(folder, name="ca"):
    """A self-signed authority: writes NAME.crt and NAME.key in `folder`."""
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", f"/CN=Test {name}", "-keyout", f"{name}.key",
             "-out", f"{name}.crt", cwd=folder)
    return os.path.join(folder, f"{name}.crt")


def issue(folder, name, common_name, ca="ca"):
    """A leaf for 127.0.0.1 signed by the authority `ca`, good for servers and
    clients: writes NAME.crt and NAME.key (each replaced, a new file)."""
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", f"/CN={common_name}", "-keyout", f"{name}.key.new", "-out", f"{name}.csr",
             cwd=folder)
    extensions = os.path.join(folder, f"{name}.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", f"{name}.crt.new",
             cwd=folder)
    for suffix in ("crt", "key"):
        os.replace(os.path.join(folder, f"{name}.{suffix}.new"),
                   os.path.join(folder, f"{name}.{suffix}"))


def write(path, text):
    staging = path + ".new"
    with open(staging, "w") as f:
        f.write(text)
    os.replace(staging, path)
    return path


def basic(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": f"Basic {token}"}


def client_context(ca_file, cert=None, key=None):
    context = ssl.create_default_context(cafile=ca_file)
    if cert:
        context.load_cert_chain(cert, key)
    return context


def https_request(port, path, context, headers=None, timeout=30):
    """(status, lower-case headers, body) of one request over HTTPS."""
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=context)
    try:
        conn.request("GET", path, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    finally:
        conn.close()


def peer_common_name(port, context):
    with contextlib.closing(context.wrap_socket(
            socket.create_connection(("127.0.0.1", port), timeout=10),
            server_hostname="127.0.0.1")) as tls:
        subject = dict(item[0] for item in tls.getpeercert()["subject"])
        return subject["commonName"]
