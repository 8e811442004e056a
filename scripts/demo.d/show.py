"""Turns the engine control socket's JSON answers into the demo's transcript
lines and screen state. Reads one answer on standard input; the first
argument names what to make of it."""
import json
import sys

# Who the voice room's simulated users are, for people reading the transcript.
VOICE_NAMES = {0: "alice", 4242: "bob", 5151: "carol"}


def plain(v):
    """The value without the codec's exact-kind tags."""
    if isinstance(v, dict):
        for tag in ("$int64", "$float64", "$int32"):
            if tag in v and len(v) == 1:
                return v[tag]
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v


def maybe_json(v):
    if isinstance(v, str):
        try:
            return json.loads(v)
        except ValueError:
            return v
    return v


def args_of(entry):
    d = entry.get("decoded", {})
    return plain(maybe_json(d.get("args") if isinstance(d, dict) else d))


def name(uid):
    return VOICE_NAMES.get(uid, f"user {uid}")


def text_of(msg):
    content = maybe_json(msg.get("content"))
    return content.get("content", "") if isinstance(content, dict) else str(content)


def main():
    what = sys.argv[1]
    doc = json.load(sys.stdin)
    if what == "result":
        reply = doc.get("reply", {})
        if "result" not in reply:
            sys.exit(f"no result in {json.dumps(doc)}")
        print(json.dumps(plain(reply["result"]), ensure_ascii=False))
    elif what == "status":
        # The last connection status the application was told.
        print(args_of(doc["entries"][-1]) if doc["entries"] else "")
    elif what == "conversations":
        convs = plain(maybe_json(doc["reply"]["result"])) or []
        if isinstance(convs, dict):
            convs = next((v for v in convs.values() if isinstance(v, list)), [convs])
        # Each conversation comes as {"obj": "<its JSON>"}; printed as text,
        # then as the screen's list.
        out, screen = [], []
        for c in map(maybe_json, convs):
            if isinstance(c, dict) and "obj" in c:
                c = maybe_json(c["obj"])
            if isinstance(c, dict) and "targetId" in c:
                unread = c.get("unreadCount", 0)
                last = maybe_json(c.get("lastestMsg"))
                said = f', last "{text_of(last)}" from {last.get("senderUserId")}' if isinstance(last, dict) else ""
                out.append(f'{c["targetId"]} ({unread} unread{said})')
                screen.append({"name": c["targetId"], "unread": unread})
            else:
                out.append(json.dumps(c, ensure_ascii=False))
        print(", ".join(out) or "none")
        print(json.dumps(screen, ensure_ascii=False))
    elif what == "messages":
        # Received messages: sender and text, one a line.
        for e in doc["entries"]:
            m = args_of(e)
            print(f'{m.get("senderUserId")}\t{text_of(m)}')
    elif what == "voice":
        # Every event of the voice room in arrival order, readable, with the
        # engine's clock counted from the first one.
        first = doc["entries"][0]["time_ms"] if doc["entries"] else 0
        for e in doc["entries"]:
            method = e["decoded"].get("method")
            a = args_of(e)
            if method == "onJoinChannelSuccess":
                line = f'alice joined room "{a.get("channel")}" as uid {a.get("uid")}'
            elif method == "onUserJoined":
                line = f'{name(a["uid"])} joined the room'
            elif method == "onUserMuteAudio":
                line = f'{name(a["uid"])} {"muted" if a.get("muted") else "unmuted"}'
            elif method == "onAudioVolumeIndication":
                continue  # summarised by the caller
            elif method == "onActiveSpeaker":
                line = f"active speaker: {name(a)}"
            elif method == "onLeaveChannel":
                line = f'alice left the room after {a.get("duration", "?")} s with {a.get("users", "?")} users'
            else:
                line = f"{method} {json.dumps(a)}"
            print(f'+{e["time_ms"] - first:5.0f} ms  {line}')
    elif what == "volumes":
        # The loudest indication seen, as text and as the screen's speakers.
        best = None
        for e in doc["entries"]:
            a = args_of(e)
            if best is None or len(a.get("speakers", [])) > len(best.get("speakers", [])):
                best = a
        best = best or {"speakers": [], "totalVolume": 0}
        spk = [{"name": name(s["uid"]), "volume": s["volume"]} for s in best["speakers"]]
        print(f'{len(doc["entries"])} volume indications; fullest: ' +
              ", ".join(f'{s["name"]} {s["volume"]}' for s in spk) +
              f' (total {best.get("totalVolume")})')
        print(json.dumps(spk))
    else:
        sys.exit(f"show.py: unknown {what}")


main()
