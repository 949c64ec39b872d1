"""Certificates, keys, password hashes and web configuration files for the
tests of the exporter's own endpoint over TLS and with credentials, and an
HTTPS client for it."""

import base64
import contextlib
import datetime
import http.client
import os
import socket
import ssl
import subprocess
import tempfile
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


_SIGNING = """[ca]
default_ca = issuer
[issuer]
database = {folder}/index.txt
serial = {folder}/serial
new_certs_dir = {folder}
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
"""


def issue(folder, name, common_name, ca="ca", alt_names="IP:127.0.0.1", valid=None):
    """A leaf signed by the authority `ca`, good for servers and clients:
    writes NAME.crt and NAME.key (each replaced, a new file). `alt_names` is
    its subjectAltName; `valid` its (not before, not after) pair of aware
    datetimes, when not the two days from now."""
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-subj", f"/CN={common_name}", "-keyout", f"{name}.key.new", "-out", f"{name}.csr",
             cwd=folder)
    extensions = os.path.join(folder, f"{name}.ext")
    with open(extensions, "w") as f:
        f.write(f"subjectAltName={alt_names}\nextendedKeyUsage=serverAuth,clientAuth\n")
    # `openssl ca`, unlike `x509 -req` before OpenSSL 3.4, takes dates in the
    # past. Its database and its copies of what it signs go to a scratch folder.
    with tempfile.TemporaryDirectory(prefix="qe-signing-") as scratch:
        config = os.path.join(scratch, "signing.cnf")
        with open(config, "w") as f:
            f.write(_SIGNING.format(folder=scratch))
        open(os.path.join(scratch, "index.txt"), "w").close()
        dates = ["-days", "2"] if valid is None else \
            ["-startdate", _asn1_time(valid[0]), "-enddate", _asn1_time(valid[1])]
        _openssl("ca", "-batch", "-notext", "-config", config, "-cert", f"{ca}.crt",
                 "-keyfile", f"{ca}.key", "-rand_serial", *dates, "-extfile", extensions,
                 "-in", f"{name}.csr", "-out", f"{name}.crt.new", cwd=folder)
    for suffix in ("crt", "key"):
        os.replace(os.path.join(folder, f"{name}.{suffix}.new"),
                   os.path.join(folder, f"{name}.{suffix}"))


def _asn1_time(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y%m%d%H%M%SZ")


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
