"""Exporter CPU per scrape of the small simulated cluster over plain HTTP, TLS and
TLS with credentials, a new connection each time and kept alive; and the landing
page's requests/s under wrk (-t4 -c64 -d10s) for each. Release build:
  python3 bench/web_config/tls_scrape.py build/release"""
import os, subprocess, sys, tempfile, time, socket
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import web_files
B=os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
EXP=B+"/src/quarvel_exporter"; SIM=B+"/tools/quarvel-sim/quarvel-sim"
d=tempfile.mkdtemp(prefix="qe-tls-bench-")
if not os.path.exists(d+"/ca.crt"):
    web_files.make_authority(d); web_files.issue(d,"server","exporter")
web_files.write(d+"/tls.yml","tls_server_config: {cert_file: server.crt, key_file: server.key}\n")
web_files.write(d+"/auth.yml","tls_server_config: {cert_file: server.crt, key_file: server.key}\nbasic_auth_users: {p: '%s'}\n" % web_files.bcrypt("s"))
sim=subprocess.Popen([SIM,"--listen","127.0.0.1:0","--ca-file",d+"/sim-ca.pem","--admin-listen","127.0.0.1:0","--static"],stdout=subprocess.PIPE,text=True)
addr=None
while addr is None:
    l=sim.stdout.readline()
    if l.startswith("listening on "): addr=l.split()[2]
host,port=addr.rsplit(":",1)
def free():
    s=socket.socket(); s.bind(("127.0.0.1",0)); p=s.getsockname()[1]; s.close(); return p
def cpu(pid):
    f=open(f"/proc/{pid}/stat").read().rsplit(")",1)[1].split()
    return (int(f[11])+int(f[12]))/os.sysconf("SC_CLK_TCK")
def start(cfg):
    p=free()
    args=[EXP,"-host",host,"-port",port,"-web.listen-address",f"127.0.0.1:{p}"]
    if cfg: args+=["-web.config.file",d+"/"+cfg]
    e=subprocess.Popen(args,env=dict(os.environ,SSL_CERT_FILE=d+"/sim-ca.pem"),cwd=d,stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL)
    time.sleep(3); return e,p
N=200
H=["-H","Accept: application/openmetrics-text;version=1.0.0;q=0.5,text/plain;version=0.0.4;q=0.4,*/*;q=0.1","-H","Accept-Encoding: gzip","-H","X-Prometheus-Scrape-Timeout-Seconds: 10"]
for cfg,scheme,auth in [(None,"http",[]),("tls.yml","https",[]),("auth.yml","https",["-u","p:s"])]:
    e,p=start(cfg)
    url=f"{scheme}://127.0.0.1:{p}/metrics"
    base=["curl","-s","-o","/dev/null","--cacert",d+"/ca.crt",*H,*auth]
    subprocess.run(base+[url]) # warm
    c0=cpu(e.pid)
    for i in range(N): subprocess.run(base+[url])
    c1=cpu(e.pid)
    subprocess.run(base+["-o","/dev/null",url]*N, stdout=subprocess.DEVNULL)  # one curl: one connection kept alive
    c2=cpu(e.pid)
    print(f"{cfg or 'plain'}: CPU ms/scrape new connection each {1000*(c1-c0)/N:.2f}, keep-alive {1000*(c2-c1)/N:.2f}")
    for t in ["/"]:
        hdr=["-H","Authorization: Basic cDpz"] if auth else []
        out=subprocess.run(["wrk","-t4","-c64","-d10s",*hdr,f"{scheme}://127.0.0.1:{p}/"],capture_output=True,text=True).stdout
        rps=[l for l in out.splitlines() if "Requests/sec" in l or "Non-2xx" in l or "errors" in l]
        print(f"  wrk landing {cfg or 'plain'}: {rps}")
    e.terminate(); e.wait()
sim.terminate()
