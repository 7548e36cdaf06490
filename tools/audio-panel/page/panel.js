// The panel's page: one stream of batches from the server (Server-Sent Events), each drawn once. The
// page does no work per packet on the bus: the server sends at most about ten batches a second, each
// with the latest value of what changed.
"use strict";

const token = document.querySelector('meta[name="panel-token"]').content;
const $ = (id) => document.getElementById(id);
const kEvents = 200;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function clock(t) {
  const d = new Date(t * 1000);
  const p = (n, w) => String(n).padStart(w, "0");
  return `${p(d.getHours(), 2)}:${p(d.getMinutes(), 2)}:${p(d.getSeconds(), 2)}.${p(d.getMilliseconds(), 3)}`;
}

const dbText = (v) => (typeof v === "number" ? v.toFixed(1) : "-inf");
const hex = (v, w) => "0x" + Number(v).toString(16).padStart(w, "0");

// ---- the link to the simulator, and to the panel's own server

let serverUp = false;
let link = { connected: false, error: "connecting" };

function showLink() {
  const box = $("link");
  if (!serverUp) {
    box.textContent = "panel server gone: reconnecting…";
    box.className = "link down";
  } else if (!link.connected) {
    box.textContent = `no simulator at ${link.socket || "?"}: ${link.error || ""} (trying again)`;
    box.className = "link down";
  } else {
    box.textContent = `simulator at ${link.socket}`;
    box.className = "link up";
  }
}

// ---- level meters

const heard = new Set(); // timeslots that carried audio since the page opened
let used = [];           // timeslots the routing uses
let levels = null;

function meterRow(key, label, level) {
  let row = $("meter-" + key);
  if (!row) {
    row = el("tr");
    row.id = "meter-" + key;
    const bar = el("div", null, "bar");
    bar.append(el("div", null, "peak"), el("div", null, "rms"));
    const barCell = el("td");
    barCell.append(bar);
    row.append(el("td", label), barCell, el("td", "", "num peak-db"), el("td", "", "num rms-db"));
  }
  const peak = level ? level.peak_dbfs : null;
  const rms = level ? level.rms_dbfs : null;
  const silent = typeof peak !== "number";
  row.classList.toggle("silent", silent);
  // A bar spans 60 dB below full scale.
  const width = (db) => (typeof db === "number" ? Math.max(0, Math.min(100, ((db + 60) / 60) * 100)) : 0);
  row.querySelector(".bar .peak").style.width = width(peak) + "%";
  row.querySelector(".bar .rms").style.width = width(rms) + "%";
  row.querySelector(".peak-db").textContent = silent ? "silence" : dbText(peak);
  row.querySelector(".rms-db").textContent = silent ? "" : dbText(rms);
  return row;
}

function drawMeters() {
  const body = $("meters").tBodies[0];
  if (!levels || !levels.live) {
    $("levels-note").textContent = levels ? `(none: ${levels.reason || "the simulator runs no live matrix"})` : "";
    body.replaceChildren();
    return;
  }
  $("levels-note").textContent = `(last ${levels.window_ms} ms of the matrix model)`;
  for (const t of levels.timeslots) if (typeof t.peak_dbfs === "number") heard.add(t.timeslot);
  const slots = [...new Set([...heard, ...used])].sort((a, b) => a - b);
  const rows = [meterRow("speaker", "speaker", levels.speaker), meterRow("demod", "demod output", levels.demod)];
  for (const s of slots) rows.push(meterRow(String(s), "timeslot " + s, levels.timeslots[s]));
  body.replaceChildren(...rows);
}

// ---- registers, state, routes, events, graph

const registerValues = new Map();

function drawRegisters(rows) {
  const body = $("registers").tBodies[0];
  const first = registerValues.size === 0;
  const out = [];
  for (const r of rows) {
    let row = $("reg-" + r.name);
    if (!row) {
      row = el("tr");
      row.id = "reg-" + r.name;
      row.append(el("td", r.name), el("td", "", "num value"), el("td", "", "meaning"));
    }
    const shown = "words" in r ? `${r.words} words` : hex(r.value, 4);
    const key = "words" in r ? "w" + r.digest : "v" + r.value;
    row.querySelector(".value").textContent = shown;
    row.querySelector(".meaning").textContent = r.meaning || "";
    if (!first && registerValues.get(r.name) !== key) {
      row.classList.remove("changed");
      void row.offsetWidth; // starts the highlight again
      row.classList.add("changed");
    }
    registerValues.set(r.name, key);
    out.push(row);
  }
  body.replaceChildren(...out);
}

function drawRoutes(t) {
  $("routes-note").textContent = `(the last ${Number(t.seconds || 0).toFixed(1)} s; bus dropped ${t.bus_dropped || 0} messages, the socket ${t.socket_dropped || 0} for its clients)`;
  const outRows = (t.output_routes || []).map((r) => {
    const row = el("tr");
    for (const v of [r.timeslot, r.processor, r.channel, r.decimation, Number(r.packets_per_second).toFixed(1),
      Number(r.samples_per_second).toFixed(0), r.last_timestamp, dbText(r.peak_dbfs), dbText(r.rms_dbfs),
      r.dropped || 0])
      row.append(el("td", v, "num"));
    return row;
  });
  if (outRows.length === 0) {
    const row = el("tr");
    const cell = el("td", "no output route");
    cell.colSpan = 10;
    row.append(cell);
    outRows.push(row);
  }
  $("output-routes").tBodies[0].replaceChildren(...outRows);
  $("input-routes").tBodies[0].replaceChildren(...(t.input_routes || []).map((r) => {
    const row = el("tr");
    for (const v of [r.route, 26 + r.route, typeof r.channel === "number" ? r.channel : "none",
      Number(r.blocks_per_second).toFixed(1), r.datagrams])
      row.append(el("td", v, "num"));
    return row;
  }));
}

function eventText(e) {
  const at = clock(e.time || 0);
  if (e.kind === "panel") return `${at}  ${e.text}`;
  if (e.kind === "register") {
    const line = `${at}  ${e.register} ${hex(e.old, 4)} → ${hex(e.new, 4)}`;
    return e.meaning ? `${line}: ${e.meaning}` : line;
  }
  const name = e.command || hex(e.code || 0, 6);
  let line = `${at}  ${e.src} -> ${e.dst}  ${name}`;
  if (e.kind === "data")
    return line + ` chan ${e.channel} slot ${e.slot}: ${e.packets} packets, ${e.samples} samples in ${Number(e.seconds).toFixed(2)} s`;
  for (const w of e.words || []) line += " 0x" + Number(w).toString(16);
  if ((e.length || 0) > (e.words || []).length) line += ` ... (${e.length} words)`;
  return line;
}

function addEvents(events, dropped) {
  const list = $("events");
  if (dropped > 0) list.prepend(el("li", `(${dropped} events not shown: they came faster than the page looked)`, "panel"));
  for (const e of events) list.prepend(el("li", eventText(e), e.kind === "panel" ? "panel" : ""));
  while (list.children.length > kEvents) list.lastElementChild.remove();
}

let graphVersion = 0;

async function drawGraph(g) {
  if (g.error) $("graph").title = g.error;
  if (!g.version || g.version === graphVersion) return;
  graphVersion = g.version;
  const res = await fetch("/graph.svg?v=" + g.version, { cache: "no-store" });
  if (!res.ok || g.version !== graphVersion) return;
  const doc = new DOMParser().parseFromString(await res.text(), "image/svg+xml");
  const svg = doc.documentElement;
  if (svg.nodeName !== "svg") return;
  $("graph").replaceChildren(document.importNode(svg, true));
}

// ---- the stream

function apply(batch) {
  const t = batch.topics || {};
  if (t.link) {
    link = t.link;
    showLink();
    // No meter shows what a simulator that went played last.
    if (!link.connected && !t.levels) { levels = { live: false, reason: "no simulator" }; drawMeters(); }
  }
  if (t.commands) {
    $("command-names").replaceChildren(...t.commands.map((c) => {
      const o = el("option");
      o.value = c.name;
      o.label = c.arguments;
      return o;
    }));
  }
  if (t.state) { used = t.state.used || []; $("state").textContent = t.state.page || ""; }
  if (t.levels) levels = t.levels;
  if (t.levels || t.state) drawMeters();
  if (t.registers) drawRegisters(t.registers);
  if (t.routes) drawRoutes(t.routes);
  if (t.graph) drawGraph(t.graph).catch(() => {});
  if ((batch.events && batch.events.length) || batch.dropped) addEvents(batch.events || [], batch.dropped || 0);
}

function connect() {
  const stream = new EventSource("/events");
  stream.onopen = () => { serverUp = true; showLink(); };
  stream.onmessage = (m) => apply(JSON.parse(m.data));
  // The browser tries again by itself; the page says so meanwhile.
  stream.onerror = () => { serverUp = false; showLink(); };
}

// ---- the command box

$("command-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const box = $("command-result");
  const line = $("command").value.trim();
  if (!line) return;
  box.replaceChildren(el("span", "sending " + line + " …"));
  try {
    const res = await fetch("/command", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Panel-Token": token },
      body: JSON.stringify({ line }),
    });
    if (!res.ok) {
      box.replaceChildren(el("div", `refused by the panel: ${(await res.text()).trim()}`, "refused"));
      return;
    }
    const r = await res.json();
    const out = [];
    if (r.sent) {
      out.push(el("div", `sent ${r.command}`, "sent"));
      if (r.note) out.push(el("div", "note: " + r.note));
      for (const c of r.changes || []) out.push(el("div", c));
      if ((r.changes || []).length === 0) out.push(el("div", "(no register changed)"));
    } else {
      for (const p of r.problems || []) out.push(el("div", p, "refused"));
      out.push(el("div", "nothing sent", "refused"));
    }
    box.replaceChildren(...out);
  } catch (e) {
    box.replaceChildren(el("div", "the panel server did not answer: " + e.message, "refused"));
  }
});

showLink();
connect();
