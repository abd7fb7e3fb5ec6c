// Copyright 2027 The Quorvane Authors
// SPDX-License-Identifier: Apache-2.0

/**
 * Quorvane for web pages: a client of the local `quorvane-serve` service.
 *
 * ```js
 * import { connect } from "http://127.0.0.1:8731/quorvane.js";
 * const q = connect({ token });
 * const m = await q.open({ port: "/dev/ttyUSB0" });
 * const r = await m.verify(5, { timeout: 10 });
 * ```
 *
 * Plain ES module, no dependencies. Events come through fetch and a
 * ReadableStream rather than EventSource, which cannot send the token.
 * @module quorvane
 */

/** The service's address when none is given. */
export const DEFAULT_URL = "http://127.0.0.1:8731";

// How long an operation waits for its event stream to open.
const EVENTS_WAIT_MS = 2000;

const STATUS_KINDS = {
  400: "bad_input", 401: "token", 403: "origin", 404: "not_found", 409: "busy",
  413: "too_large", 421: "host", 422: "module", 499: "cancelled", 500: "file",
  502: "link", 504: "timeout",
};

/**
 * Every failure of this client. `kind` is the service's error kind:
 * `bad_input`, `busy`, `not_found`, `module`, `link`, `timeout`, `cancelled`,
 * `file`, the refusals `token`, `origin`, `host`, `too_large`, and `service`
 * when the service could not be reached or answered something else.
 */
export class QuorvaneError extends Error {
  /**
   * @param {string} kind what happened
   * @param {string} message in the caller's terms
   * @param {{code?: number, text?: string, status?: number}} [more]
   *   `code`: the module's result code for `module`, else 0; `text`: the
   *   dialog's words for the same outcome; `status`: the HTTP status, 0 if none
   */
  constructor(kind, message, { code = 0, text = "", status = 0 } = {}) {
    super(message);
    this.name = "QuorvaneError";
    /** @type {string} */ this.kind = kind;
    /** @type {number} */ this.code = code;
    /** @type {string} */ this.text = text;
    /** @type {number} */ this.status = status;
  }
}

/**
 * Turns an answer that is not a success into a QuorvaneError.
 * @param {number} status the HTTP status
 * @param {string} body the answer's body as text
 * @returns {QuorvaneError}
 */
export function errorFromAnswer(status, body) {
  let j = null;
  try { j = JSON.parse(body); } catch (_) { /* not ours: a proxy, a crash page */ }
  const known = j && typeof j === "object" && typeof j.error === "string";
  const kind = known ? j.error : (STATUS_KINDS[status] || "service");
  const code = known && Number.isInteger(j.code) ? j.code : 0;
  const text = known && typeof j.text === "string" ? j.text : "";
  let message = known && typeof j.message === "string" && j.message ? j.message : "";
  if (!message) message = text || `the service answered ${status} (${kind})`;
  return new QuorvaneError(kind, message, { code, text, status });
}

function cancelledError() {
  return new QuorvaneError("cancelled", "the operation was cancelled");
}

function unreachable(url, e) {
  return new QuorvaneError("service", `the Quorvane service at ${url} did not answer (${e && e.message || e})`);
}

/**
 * Reads Server-Sent Events from a byte stream and hands each to `onEvent`
 * as `{type, data}` (data parsed as JSON when it is JSON). Ends when the
 * stream ends or its fetch is aborted.
 * @param {ReadableStream<Uint8Array>} stream
 * @param {(event: {type: string, data: any}) => void} onEvent
 * @returns {Promise<void>}
 */
export async function readEvents(stream, onEvent) {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  let buf = "";
  let type = "";
  let data = [];
  const dispatch = () => {
    if (data.length) {
      const raw = data.join("\n");
      let parsed = raw;
      try { parsed = JSON.parse(raw); } catch (_) { /* plain text data */ }
      onEvent({ type: type || "message", data: parsed });
    }
    type = "";
    data = [];
  };
  const line = (l) => {
    if (l === "") return dispatch();
    if (l.startsWith(":")) return;          // comment: a keep-alive
    const colon = l.indexOf(":");
    const field = colon < 0 ? l : l.slice(0, colon);
    let value = colon < 0 ? "" : l.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") type = value;
    else if (field === "data") data.push(value);
  };
  try {
    for (;;) {
      let chunk;
      try { chunk = await reader.read(); } catch (_) { return; }   // aborted
      if (chunk.done) break;
      buf += decoder.decode(chunk.value, { stream: true });
      // A line ends at CRLF, LF or CR; a CR at the very end may be half a CRLF.
      let m;
      const re = /\r\n|\n|\r(?!$)/g;
      let start = 0;
      while ((m = re.exec(buf)) !== null) {
        line(buf.slice(start, m.index));
        start = m.index + m[0].length;
      }
      buf = buf.slice(start);
    }
    buf += decoder.decode();
    if (buf.endsWith("\r")) { line(buf.slice(0, -1)); buf = ""; }
    // An event without its blank line at the end of the stream is dropped, as EventSource does.
  } finally {
    reader.releaseLock();
  }
}

function toBase64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

function fromBase64(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

/**
 * Connects to the service. Nothing is sent until the first call.
 * @param {{url?: string, token: string}} options `token`: the secret
 *   `quorvane-serve --token` prints, which the user pastes once
 * @returns {Client}
 */
export function connect({ url = DEFAULT_URL, token } = {}) {
  return new Client(url, token);
}

/** One service. Made by {@link connect}. */
export class Client {
  /**
   * @param {string} url
   * @param {string} token
   */
  constructor(url, token) {
    /** @type {string} */ this.url = String(url).replace(/\/+$/, "");
    this._token = token || "";
  }

  /**
   * One request; resolves to the parsed JSON body (null for 204).
   * @param {string} method
   * @param {string} path
   * @param {object} [body]
   * @param {AbortSignal} [signal]
   * @returns {Promise<any>}
   */
  async request(method, path, body, signal) {
    const headers = { Authorization: `Bearer ${this._token}` };
    const init = { method, headers, signal, cache: "no-store" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    if (signal && signal.aborted) throw cancelledError();
    let r;
    try {
      r = await fetch(this.url + path, init);
    } catch (e) {
      if (signal && signal.aborted) throw cancelledError();
      throw unreachable(this.url, e);
    }
    let text;
    try {
      text = await r.text();
    } catch (e) {
      if (signal && signal.aborted) throw cancelledError();
      throw unreachable(this.url, e);
    }
    if (!r.ok) throw errorFromAnswer(r.status, text);
    if (!text) return null;
    try { return JSON.parse(text); } catch (_) {
      throw new QuorvaneError("service", "the service's answer is not JSON", { status: r.status });
    }
  }

  /**
   * The serial ports and USB drives the service sees.
   * @returns {Promise<{ports: string[], drives: string[]}>}
   */
  async listPorts() {
    const j = await this.request("GET", "/v1/ports");
    return { ports: j.ports || [], drives: j.drives || [] };
  }

  /**
   * The modules the service holds open, as it describes them.
   * @returns {Promise<object[]>}
   */
  async listModules() {
    const j = await this.request("GET", "/v1/modules");
    return j.modules || [];
  }

  /**
   * Opens a module on a serial port (`{port, baud}`) or a USB drive
   * (`{usb: true}` for the first that answers, or `{usb: "ADDRESS"}`).
   * @param {{port?: string, baud?: number, usb?: boolean|string, secure?: boolean}} where
   * @returns {Promise<Module>}
   */
  async open(where = {}) {
    const body = {};
    if (where.usb !== undefined && where.usb !== false) body.usb = where.usb;
    else body.port = where.port;
    if (where.baud !== undefined) body.baud = where.baud;
    if (where.secure) body.secure = true;
    const j = await this.request("POST", "/v1/modules", body);
    return new Module(this, j);
  }

  /**
   * A module the service already holds open (from {@link Client#listModules}).
   * @param {string} id
   * @returns {Module}
   */
  module(id) {
    return new Module(this, { id });
  }
}

/**
 * The step of a finger wait, as `onStep` is told it:
 * `{type: "wait", finger: "place"|"lift"}`, `{type: "press", press, presses}`,
 * `{type: "progress", done, total}`.
 * @typedef {{type: string, finger?: string, press?: number, presses?: number, done?: number, total?: number}} Step
 */

/**
 * Options of a finger wait. `timeout`: seconds for each wait (the service's
 * default when absent); `signal`: aborting it cancels the wait; `onStep`:
 * told each step while the operation runs.
 * @typedef {{timeout?: number, signal?: AbortSignal, onStep?: (step: Step) => void}} WaitOptions
 */

/** One open module of the service. Made by {@link Client#open}. */
export class Module {
  /**
   * @param {Client} client
   * @param {{id: string, port?: string, capacity?: number}} info
   */
  constructor(client, info) {
    this._client = client;
    /** The service's name for it. @type {string} */ this.id = info.id;
    /** @type {string|undefined} */ this.port = info.port;
    /** Template slots, 1 to this. @type {number|undefined} */ this.capacity = info.capacity;
    this._path = `/v1/modules/${encodeURIComponent(info.id)}`;
  }

  _call(method, sub, body, signal) {
    return this._client.request(method, this._path + sub, body, signal);
  }

  // Runs one finger-wait operation with its events listened to. The stream is
  // connected before the operation starts so that its first "place" is seen.
  async _withEvents(sub, body, { timeout, signal, onStep } = {}) {
    if (timeout !== undefined) body.timeout = timeout;
    if (!onStep) return this._call("POST", sub, body, signal);
    const events = new AbortController();
    const stop = () => events.abort();
    if (signal) signal.addEventListener("abort", stop, { once: true });
    let reading = Promise.resolve();
    try {
      let r = null;
      try {
        const opened = fetch(this._client.url + this._path + "/events", {
          headers: { Authorization: `Bearer ${this._client._token}`, Accept: "text/event-stream" },
          signal: events.signal, cache: "no-store",
        });
        opened.catch(() => {});
        // A stream that does not answer must not hold the operation back.
        r = await Promise.race([opened, new Promise((ok) => setTimeout(ok, EVENTS_WAIT_MS, null))]);
        if (!r) events.abort();
      } catch (_) { /* no events, the operation still runs */ }
      if (r && r.ok && r.body) {
        reading = readEvents(r.body, (e) => {
          if (e.type === "idle" || !e.data || typeof e.data !== "object") return;
          try { onStep({ type: e.type, ...e.data }); } catch (_) { /* the page's fault, not the wait's */ }
        });
      }
      return await this._call("POST", sub, body, signal);
    } finally {
      stop();
      if (signal) signal.removeEventListener("abort", stop);
      await reading;
    }
  }

  /**
   * The connection test.
   * @returns {Promise<void>}
   */
  async test() {
    await this._call("POST", "/test", {});
  }

  /**
   * Enrolls a finger into `slot`, pressed `presses` times.
   * @param {number} slot
   * @param {WaitOptions & {presses?: number}} [options]
   * @returns {Promise<{slot: number}>}
   */
  async enroll(slot, options = {}) {
    const body = { slot };
    if (options.presses !== undefined) body.presses = options.presses;
    return this._withEvents("/enroll", body, options);
  }

  /**
   * Compares a finger with the template in `slot`. A finger that does not
   * match is `matched: false`, not an error.
   * @param {number} slot
   * @param {WaitOptions} [options]
   * @returns {Promise<{matched: boolean, slot?: number, learn?: number, time_ms?: number}>}
   */
  async verify(slot, options = {}) {
    return this._withEvents("/verify", { slot }, options);
  }

  /**
   * Searches the module's store for a finger: one attempt.
   * @param {WaitOptions} [options]
   * @returns {Promise<{matched: boolean, slot?: number, learn?: number, time_ms?: number}>}
   */
  async identify(options = {}) {
    return this._withEvents("/identify", {}, options);
  }

  /**
   * Captures an image of a finger. `format` "png" (the default) gives the
   * bytes of a PNG file, "raw" the grey pixels row by row.
   * @param {WaitOptions & {quarter?: boolean, format?: "png"|"raw"}} [options]
   * @returns {Promise<{width: number, height: number, format: string, data: Uint8Array}>}
   */
  async captureImage(options = {}) {
    const format = options.format || "png";
    const body = { quarter: !!options.quarter, format };
    const j = await this._withEvents("/image", body, options);
    return { width: j.width, height: j.height, format, data: fromBase64(j.data) };
  }

  /**
   * How many templates the module holds.
   * @returns {Promise<number>}
   */
  async templateCount() {
    return (await this._call("GET", "/templates")).count;
  }

  /**
   * The slots that hold a template, ascending.
   * @returns {Promise<number[]>}
   */
  async listTemplates() {
    return (await this._call("GET", "/templates")).slots;
  }

  /**
   * The template in `slot`.
   * @param {number} slot
   * @returns {Promise<Uint8Array>}
   */
  async getTemplate(slot) {
    return fromBase64((await this._call("GET", `/templates/${slot}`)).data);
  }

  /**
   * Stores a template (from {@link Module#getTemplate}) into `slot`.
   * @param {number} slot
   * @param {Uint8Array|ArrayBuffer|number[]} bytes
   * @returns {Promise<void>}
   */
  async putTemplate(slot, bytes) {
    const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    await this._call("PUT", `/templates/${slot}`, { data: toBase64(b) });
  }

  /**
   * Deletes the template in `slot`.
   * @param {number} slot
   * @returns {Promise<void>}
   */
  async deleteTemplate(slot) {
    await this._call("DELETE", `/templates/${slot}`);
  }

  /**
   * Closes the module in the service.
   * @returns {Promise<void>}
   */
  async close() {
    await this._call("DELETE", "");
  }
}
