"""Turns the rendered manifests into what `podman kube play` runs on this
machine: the Deployment with its pod spec and security context as rendered,
its ConfigMaps and Secret, pointed at the simulator.

What changes, and only that: one replica on the host network, listening on a
loopback port (no port list, which podman refuses there); the image built here; the cluster file's clusters at the
simulator's addresses, with its CA and its tokens. podman runs no Secrets and
no startup or readiness probes, so the Secret becomes a ConfigMap of the same
files and the probes are left to the caller, which sends them as the kubelet
would (written to probes.json).

Usage: play_manifest.py RENDERED IMAGE PORT CA_FILE OUT_DIR NAME=HOST:PORT:TOKEN...
"""

import base64
import json
import sys

import yaml


def main():
    rendered, image, port, ca_file, out_dir, *clusters = sys.argv[1:]
    port = int(port)
    objects = [o for o in yaml.safe_load_all(open(rendered)) if o]
    by_kind = {}
    for o in objects:
        by_kind.setdefault(o["kind"], []).append(o)
    [deployment] = by_kind["Deployment"]
    spec = deployment["spec"]
    pod = spec["template"]["spec"]
    [container] = pod["containers"]

    spec["replicas"] = 1
    pod["hostNetwork"] = True
    container["image"] = image
    args = container["args"]
    args[args.index("-web.listen-address") + 1] = f"127.0.0.1:{port}"
    # On the host network podman maps no ports: the exporter's own address is
    # the one the probes reach.
    del container["ports"]

    probes = {}
    for kind in ("startupProbe", "readinessProbe", "livenessProbe"):
        probe = container.pop(kind)
        probes[kind] = {"path": probe["httpGet"]["path"], "port": port,
                        "period": probe.get("periodSeconds", 10),
                        "failures": probe.get("failureThreshold", 3)}

    secret_volumes = {}
    for volume in pod["volumes"]:
        if "secret" in volume:
            secret = volume.pop("secret")
            secret_volumes[secret["secretName"]] = True
            volume["configMap"] = {"name": secret["secretName"],
                                   "defaultMode": secret.get("defaultMode", 0o644)}

    config_maps = list(by_kind.get("ConfigMap", []))
    tokens = {}
    hosts = {}
    for entry in clusters:
        name, host, cluster_port, token = entry.split(":", 3)
        hosts[name] = (host, cluster_port)
        tokens[f"{name}.token"] = token
    for secret in by_kind.get("Secret", []):
        if secret["metadata"]["name"] not in secret_volumes:
            continue
        data = dict(secret.get("stringData", {}))
        for key, value in secret.get("data", {}).items():
            data[key] = base64.b64decode(value).decode()
        for key in data:
            if key in tokens:
                data[key] = tokens[key]
        config_maps.append({"apiVersion": "v1", "kind": "ConfigMap",
                            "metadata": {"name": secret["metadata"]["name"]}, "data": data})

    for config_map in config_maps:
        data = config_map["data"]
        if "ca.pem" in data:
            data["ca.pem"] = open(ca_file).read()
        if "clusters.yml" in data:
            cluster_file = yaml.safe_load(data["clusters.yml"])
            for cluster in cluster_file["clusters"]:
                cluster["host"], cluster["port"] = hosts[cluster["name"]]
            data["clusters.yml"] = yaml.safe_dump(cluster_file, sort_keys=False)

    with open(f"{out_dir}/play.yaml", "w") as f:
        yaml.safe_dump_all(config_maps + [deployment], f, sort_keys=False)
    with open(f"{out_dir}/probes.json", "w") as f:
        json.dump(probes, f)


if __name__ == "__main__":
    main()
