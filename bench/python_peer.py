#!/usr/bin/python3
"""The script-language peer of the streaming benchmark: the same road as floor_reader
(the two login-service calls, connect, query, frames until "complete", terminate, close)
with the python websockets client and json.loads per frame.

    python_peer.py <ws url> <login base url> <token>
"""
import asyncio
import json
import sys
import urllib.error
import urllib.request

import websockets


def get(url, token):
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + token})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()
    except urllib.error.HTTPError as error:  # 404: no account
        error.read()


async def main(ws_url, login, token):
    get(login + "/oauth/userinfo", token)
    get(login + "/api/account?user_id=bench-user", token)
    async with websockets.connect(ws_url + "?userToken=" + token, ping_interval=None, max_size=None,
                                  compression=None) as ws:
        await ws.send(json.dumps({"type": "query", "query": "bench", "user_id": "bench-user", "attachments": []}))
        while True:
            message = json.loads(await ws.recv())
            if message.get("type") == "complete":
                break
        await ws.send(json.dumps({"type": "terminate"}))


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
