#!/usr/bin/env python3
"""Bytes on the wire for a check of the list: two `krl invoke products` in a row against
krl-devserver with a catalogue of N plug-ins, each byte counted by a proxy on loopback, beside
what the same check cost before answers were kept and compressed (a plain GET of the list,
as the program sent it then), and the vendor's load at 100,000 clients.

    bench/check_bytes.py [N]     (default 500; builds nothing: run after cmake --build build)
"""
import json, os, socket, subprocess, sys, tempfile, threading, time, urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
krl = os.path.join(root, "build/src/cli/krl")
devserver = os.path.join(root, "build/devserver/krl-devserver")
count = int(sys.argv[1]) if len(sys.argv) > 1 else 500

work = tempfile.mkdtemp(prefix="krl-check-bytes.")
sample = json.load(open(os.path.join(root, "devserver/catalogue.json")))
products = []
for i in range(count):
    p = dict(sample["products"][i % len(sample["products"])])
    p["id"] = f"{p['id']}-{i}"
    p["name"] = f"{p['name']} {i}"
    products.append(p)
catalogue = os.path.join(work, "catalogue.json")
json.dump({"products": products, "app": sample["app"]}, open(catalogue, "w"))

codes = os.path.join(work, "codes.txt")
server = subprocess.Popen([devserver, "--port", "0", "--catalogue", catalogue, "--codes-file", codes],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
address = None
for line in server.stdout:
    if "listening on" in line:
        address = line.split("listening on ")[1].strip()
        break
port = int(address.rsplit(":", 1)[1])

# A proxy that counts what crosses it in both directions.
counted = {"up": 0, "down": 0}
lock = threading.Lock()
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
proxy = f"http://127.0.0.1:{listener.getsockname()[1]}"

def pump(a, b, key):
    try:
        while data := a.recv(65536):
            with lock:
                counted[key] += len(data)
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

def serve():
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        upstream = socket.create_connection(("127.0.0.1", port))
        threading.Thread(target=pump, args=(client, upstream, "up"), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client, "down"), daemon=True).start()

threading.Thread(target=serve, daemon=True).start()
env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_CACHE_HOME=os.path.join(work, "cache"),
           KRL_SERVER=proxy, KRL_VST3_ROOT=os.path.join(work, "vst3"))
env.pop("KRL_VST3_DIR", None)
run = lambda *args: subprocess.run([krl, *args], env=env, check=True, capture_output=True, text=True).stdout
run("invoke", "send_code", '{"email":"bench@example.org"}')
code = open(codes).read().split()[-1]
run("invoke", "sign_in", json.dumps({"code": code, "email": "bench@example.org"}))
token = json.load(open(os.path.join(work, "home/.config/Kavrel/Plugins Manager/session.json")))["token"]

def measured(action):
    time.sleep(0.2)
    with lock:
        counted["up"] = counted["down"] = 0
    action()
    time.sleep(0.2)
    with lock:
        return counted["up"] + counted["down"]

def plain_get():
    request = urllib.request.Request(proxy + "/v1/products", headers={"Authorization": "Bearer " + token})
    urllib.request.urlopen(request).read()

before = measured(plain_get)
first = measured(lambda: run("invoke", "products"))
second = measured(lambda: run("invoke", "products"))
server.terminate()
server.wait()
listener.close()

print(f"catalogue of {count} plug-ins, load {open('/proc/loadavg').read().split()[0]}")
print(f"  before (whole list, not compressed): {before:>10,} bytes")
print(f"  first check (compressed, kept):      {first:>10,} bytes  ({first / before:.3f} of before)")
print(f"  second check, unchanged (304):       {second:>10,} bytes  ({second / before:.4f} of before)")
clients, interval = 100_000, 300  # every 5 minutes
for label, per_check in (("before", before), ("after, unchanged", second)):
    rate = clients / interval
    print(f"  {clients:,} clients every {interval} s, {label}: {rate:.0f} requests/s, "
          f"{rate * per_check * 8 / 1e6:,.1f} Mbit/s")
