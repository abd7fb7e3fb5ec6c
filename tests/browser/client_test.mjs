// Copyright 2027 The Quorvane Authors
// SPDX-License-Identifier: Apache-2.0
//
// The JS client's own logic (error mapping, event parsing, base64, cancel on
// abort) against a scripted HTTP peer; the real service is driven by the
// browser test.
import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { connect, errorFromAnswer, readEvents, QuorvaneError } from "../../clients/js/quorvane.js";

test("answers that are not a success become one QuorvaneError", () => {
  const cases = [
    // status, body, kind, code, text, message
    [422, { error: "module", code: 18, text: "Template is empty", message: "slot 9 holds no template" },
      "module", 18, "Template is empty", "slot 9 holds no template"],
    [409, { error: "busy", code: 0, text: "", message: "m1 is busy" }, "busy", 0, "", "m1 is busy"],
    // The refusals carry nothing but their kind.
    [401, { error: "token" }, "token", 0, "", "the service answered 401 (token)"],
    [413, { error: "too_large" }, "too_large", 0, "", "the service answered 413 (too_large)"],
    // Only text: it is the message too.
    [504, { error: "timeout", text: "Timed out: no finger within 1.0 s" }, "timeout", 0,
      "Timed out: no finger within 1.0 s", "Timed out: no finger within 1.0 s"],
    // Not the service's JSON (a proxy's page): the status says what it can.
    [502, "<html>Bad Gateway</html>", "link", 0, "", "the service answered 502 (link)"],
    [418, "teapot", "service", 0, "", "the service answered 418 (service)"],
    [400, { error: "bad_input", code: "7", message: "slot 0 is outside 1..500" }, "bad_input", 0, "",
      "slot 0 is outside 1..500"],
  ];
  for (const [status, body, kind, code, text, message] of cases) {
    const e = errorFromAnswer(status, typeof body === "string" ? body : JSON.stringify(body));
    assert.ok(e instanceof QuorvaneError && e instanceof Error);
    assert.deepEqual([e.kind, e.code, e.text, e.message, e.status], [kind, code, text, message, status],
      `${status} ${JSON.stringify(body)}`);
  }
});

function streamOf(chunks) {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) { for (const x of chunks) c.enqueue(enc.encode(x)); c.close(); },
  });
}

async function eventsOf(chunks) {
  const got = [];
  await readEvents(streamOf(chunks), (e) => got.push(e));
  return got;
}

test("events are read whole however the stream is cut", async () => {
  const text = ": hello\r\nevent: wait\r\ndata: {\"finger\":\"place\"}\r\n\r\n"
    + "event: press\ndata: {\"press\":1,\ndata:\"presses\":3}\n\n"
    + "event: idle\rdata: {}\r\r"
    + "data: plain\n\n"
    + "event: wait\ndata: {\"finger\":\"lift\"}\n";   // no blank line: never dispatched
  const want = [
    { type: "wait", data: { finger: "place" } },
    { type: "press", data: { press: 1, presses: 3 } },
    { type: "idle", data: {} },
    { type: "message", data: "plain" },
  ];
  // Whole, then cut after every character (a CRLF split in two included).
  assert.deepEqual(await eventsOf([text]), want);
  assert.deepEqual(await eventsOf([...text]), want);
  for (let i = 1; i < text.length; i++) {
    assert.deepEqual(await eventsOf([text.slice(0, i), text.slice(i)]), want, `cut at ${i}`);
  }
});

test("a multi-byte character cut between chunks survives", async () => {
  const bytes = new TextEncoder().encode("data: \"Empreinte posée\"\n\n");
  const cut = bytes.indexOf(0xc3) + 1;
  const s = new ReadableStream({ start(c) { c.enqueue(bytes.slice(0, cut)); c.enqueue(bytes.slice(cut)); c.close(); } });
  const got = [];
  await readEvents(s, (e) => got.push(e));
  assert.deepEqual(got, [{ type: "message", data: "Empreinte posée" }]);
});

// A scripted peer: each request is handed to `handler(req, res, body)`.
async function peer(handler) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      const entry = { method: req.method, url: req.url, auth: req.headers.authorization, body, closed: false };
      seen.push(entry);
      res.on("close", () => { entry.closed = !res.writableFinished; });
      handler(req, res, body, entry);
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, seen, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

function json(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(body === undefined ? "" : JSON.stringify(body));
}

test("templates travel as base64, the secret only in its header", async () => {
  const all = Uint8Array.from({ length: 498 }, (_, i) => (i * 7 + 255) & 0xff);
  let stored = null;
  const p = await peer((req, res, body) => {
    if (req.method === "POST" && req.url === "/v1/modules") return json(res, 201, { id: "m1", port: "/dev/pts/9", capacity: 500 });
    if (req.method === "PUT") { stored = JSON.parse(body).data; return json(res, 204); }
    if (req.method === "GET" && req.url === "/v1/modules/m1/templates/4") return json(res, 200, { slot: 4, data: stored });
    if (req.method === "GET" && req.url === "/v1/modules/m1/templates") return json(res, 200, { count: 1, slots: [4] });
    json(res, 404, { error: "not_found", message: req.url });
  });
  try {
    const m = await connect({ url: p.url + "/", token: "s3cret" }).open({ port: "/dev/pts/9", baud: 57600 });
    assert.deepEqual([m.id, m.port, m.capacity], ["m1", "/dev/pts/9", 500]);
    await m.putTemplate(4, all);
    assert.deepEqual(await m.getTemplate(4), all);
    assert.equal(await m.templateCount(), 1);
    assert.deepEqual(await m.listTemplates(), [4]);
    assert.deepEqual(JSON.parse(p.seen[0].body), { port: "/dev/pts/9", baud: 57600 });
    for (const s of p.seen) {
      assert.equal(s.auth, "Bearer s3cret");
      assert.ok(!s.url.includes("s3cret"));
    }
    await assert.rejects(m.deleteTemplate(7), { kind: "not_found", message: "/v1/modules/m1/templates/7" });
  } finally {
    await p.close();
  }
});

test("a usb open asks for the drive, not a port", async () => {
  const p = await peer((req, res) => json(res, 201, { id: "m2", port: "usb" }));
  try {
    const q = connect({ url: p.url, token: "t" });
    await q.open({ usb: true });
    await q.open({ usb: "tcp:127.0.0.1:1" });
    assert.deepEqual(p.seen.map((s) => JSON.parse(s.body)), [{ usb: true }, { usb: "tcp:127.0.0.1:1" }]);
  } finally {
    await p.close();
  }
});

test("an enrollment's steps reach onStep, and its event stream is let go after", async () => {
  let events = null;
  const p = await peer((req, res, body, entry) => {
    if (req.url === "/v1/modules/m1/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(": open\n\n");
      events = { res, entry };
      return;
    }
    if (req.url === "/v1/modules/m1/enroll") {
      // The stream is there before the operation starts.
      assert.ok(events, "events connected first");
      events.res.write("event: wait\ndata: {\"finger\":\"place\"}\n\nevent: press\ndata: {\"press\":1,\"presses\":2}\n\n");
      events.res.write("event: wait\ndata: {\"finger\":\"lift\"}\n\nevent: progress\ndata: {\"done\":2,\"total\":2}\n\n");
      events.res.write("event: idle\ndata: {}\n\n");
      setTimeout(() => json(res, 200, { slot: JSON.parse(body).slot }), 100);
    }
  });
  try {
    const m = connect({ url: p.url, token: "t" }).module("m1");
    const steps = [];
    const r = await m.enroll(3, { presses: 2, timeout: 5, onStep: (s) => steps.push(s) });
    assert.deepEqual(r, { slot: 3 });
    assert.deepEqual(JSON.parse(p.seen.find((s) => s.url.endsWith("/enroll")).body), { slot: 3, presses: 2, timeout: 5 });
    assert.deepEqual(steps, [
      { type: "wait", finger: "place" }, { type: "press", press: 1, presses: 2 },
      { type: "wait", finger: "lift" }, { type: "progress", done: 2, total: 2 },
    ]);
    await new Promise((r) => setTimeout(r, 100));
    assert.ok(events.entry.closed, "the event stream is closed once the enrollment answered");
  } finally {
    await p.close();
  }
});

test("aborting a finger wait closes its request and rejects as cancelled", async () => {
  const p = await peer((req, res) => {
    // Events open; the finger never comes.
    if (req.url.endsWith("/events")) res.writeHead(200, { "Content-Type": "text/event-stream" }).write(": open\n\n");
  });
  try {
    const m = connect({ url: p.url, token: "t" }).module("m1");
    const ac = new AbortController();
    const wait = m.verify(5, { signal: ac.signal, onStep: () => {} });
    await new Promise((r) => setTimeout(r, 200));
    ac.abort();
    await assert.rejects(wait, (e) => e instanceof QuorvaneError && e.kind === "cancelled");
    await new Promise((r) => setTimeout(r, 100));
    const verify = p.seen.find((s) => s.url.endsWith("/verify"));
    assert.ok(verify && verify.closed, "the service sees the connection go, its cancel");
    assert.ok(p.seen.find((s) => s.url.endsWith("/events")).closed);
    // Aborted before it starts: nothing is sent.
    const before = p.seen.length;
    await assert.rejects(m.identify({ signal: AbortSignal.abort() }), { kind: "cancelled" });
    assert.equal(p.seen.length, before);
  } finally {
    await p.close();
  }
});

test("a service that is not there is kind service", async () => {
  const s = http.createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${s.address().port}`;
  await new Promise((r) => s.close(r));
  await assert.rejects(connect({ url, token: "t" }).listPorts(), (e) => e.kind === "service" && e.message.includes(url));
});
