"""A stand-in for the local search server: newline-delimited JSON-RPC 2.0 on
stdin and stdout, the tools "web_search" and "web_fetch".

It logs one JSON line per event to $VORELIN_FAKE_MCP_LOG (else "server.log"
beside this file): {"event": "start", "argv", "pid", "HOME",
"PYTHONIOENCODING"} once, {"event": "recv", "line"} for every line read,
{"event": "reply", "id"} after each reply is written, {"event": "eof"} when
stdin ends (the server then exits, unless $VORELIN_FAKE_MCP_OUTLIVE is "1":
then it stays until it is killed).

Knobs in the query text (web_search) or the address (web_fetch):
  #sleep=N       wait N seconds (may be fractional) before replying
  #iserror       result {"isError": true, ...}
  #iserror-text  result {"isError": "true", ...} (a string, not a failure)
  #error         reply {"error": {"code": -32000, "message": "boom"}}
  #error-null    reply {"error": null}
  #no-result     reply without "result"
  #string-id     first a reply whose id is the string "<id>", then the real one
  #notify        a notification line before the reply
  #blank         blank lines before the reply
  #garbage       a line of plain text instead of the reply
  #deep          a reply whose "error" nests 100,000 arrays
  #exit          exit at once without replying
  #results=N     a structured result: N snippets {title, url, snippet} under "structuredContent"
                 (the real server's shape), links "https://example.test/<i>"
The default result echoes the arguments:
  {"content": [{"type": "text", "text": "<arguments as JSON>"}], "isError": false}
"""
import json
import os
import re
import sys
import time

LOG = os.environ.get("VORELIN_FAKE_MCP_LOG") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.log")


def log(**event):
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps(event, ensure_ascii=False) + "\n")


def send(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def send_raw(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def tool_call(msg):
    rid = msg.get("id")
    params = msg.get("params") or {}
    args = params.get("arguments") or {}
    knobs = str(args.get("query", "")) + " " + str(args.get("url", ""))

    sleep = re.search(r"#sleep=([0-9.]+)", knobs)
    if sleep:
        time.sleep(float(sleep.group(1)))
    if "#exit" in knobs:
        log(event="exit")
        sys.stdout.flush()
        os._exit(0)
    if "#deep" in knobs:
        send_raw('{"jsonrpc": "2.0", "id": %s, "error": %s}' % (json.dumps(rid), "[" * 100000 + "]" * 100000))
        log(event="reply", id=rid)
        return
    if "#garbage" in knobs:
        send_raw("this is not json")
        log(event="reply", id=rid)
        return
    if "#notify" in knobs:
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "working"}})
    if "#blank" in knobs:
        send_raw("")
        send_raw("   ")
    if "#string-id" in knobs:
        send({"jsonrpc": "2.0", "id": str(rid), "result": {"content": [], "wrong": True}})

    reply = {"jsonrpc": "2.0", "id": rid}
    text = {"type": "text", "text": json.dumps({"tool": params.get("name"), **args}, ensure_ascii=False)}
    if "#error-null" in knobs:
        reply["error"] = None
    elif "#error" in knobs:
        reply["error"] = {"code": -32000, "message": "boom"}
    elif "#no-result" in knobs:
        pass
    elif "#iserror-text" in knobs:
        reply["result"] = {"isError": "true", "content": [text]}
    elif "#iserror" in knobs:
        reply["result"] = {"isError": True, "content": [text]}
    elif re.search(r"#results=(\d+)", knobs):
        n = int(re.search(r"#results=(\d+)", knobs).group(1))
        snippets = [{"title": "结果 %d" % i, "url": "https://example.test/%d" % i, "snippet": "摘要 %d" % i} for i in range(1, n + 1)]
        reply["result"] = {"content": [text], "isError": False,
                           "structuredContent": {"results": [{"source": "fake", "snippets": snippets}]}}
    else:
        reply["result"] = {"content": [text], "isError": False}
    send(reply)
    log(event="reply", id=rid)


def main():
    log(event="start", argv=sys.argv, pid=os.getpid(), HOME=os.environ.get("HOME"),
        PYTHONIOENCODING=os.environ.get("PYTHONIOENCODING"))
    for line in sys.stdin:
        line = line.rstrip("\n")
        log(event="recv", line=line)
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        method = msg.get("method")
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": msg.get("id"),
                  "result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                             "serverInfo": {"name": "fake-search", "version": "1.0.0"}}})
            log(event="reply", id=msg.get("id"))
        elif method == "tools/call":
            tool_call(msg)
    log(event="eof")
    if os.environ.get("VORELIN_FAKE_MCP_OUTLIVE") == "1":
        time.sleep(600)


if __name__ == "__main__":
    main()
