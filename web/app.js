// The home page: a page per view under the address's #, the service's model
// kept up to date by its stream of events.
import { api, ApiError, openStream, setToken } from "./api.js";
import { h, replace, ago, shown, kwh, watts } from "./dom.js";
import { drawHistory, drawEnergy, dropCharts } from "./charts.js";

const main = document.getElementById("main");
const link = document.getElementById("link");

const state = {
  session: null,
  devices: new Map(),   // id -> the device list's row
  details: new Map(),   // id -> the device with every property, once opened
  events: [],
  writes: new Map(),    // write id -> callback for its outcome
  outcomes: new Map(),  // write id -> its outcome, when it came before its callback
  seenAt: Date.now(),   // when the ages in the rows were true
  live: false,
};

// Where the energy of the home is read: class (group and class) and EPC.
const FLOWS = {
  solar: { eoj: "0x0279", epc: "0xE0" },
  battery: { eoj: "0x027D", epc: "0xD3" },
  soc: { eoj: "0x027D", epc: "0xE4" },
  grid: { eoj: "0x0288", epc: "0xE7" },
};
const ENERGY_FLOWS = ["import", "export", "solar", "battery_in", "battery_out", "ev"];
const FLOW_TITLES = { import: "Import", export: "Export", solar: "Solar", battery_in: "Battery in",
                      battery_out: "Battery out", ev: "EV" };

function ageNow(row) {
  if (row.age_s === null || row.age_s === undefined) return null;
  return row.age_s + Math.floor((Date.now() - (row.loadedAt || state.seenAt)) / 1000);
}

function errorText(error) {
  return error instanceof ApiError ? error.message : "the service did not answer";
}

// ---- the live stream ----

function onDevice(row) {
  row.loadedAt = Date.now();
  state.devices.set(row.id, { ...state.devices.get(row.id), ...row });
  const detail = state.details.get(row.id);
  if (detail) Object.assign(detail, { available: row.available, age_s: row.age_s, last_seen: row.last_seen });
}

function onValues(message) {
  const { properties, ...row } = message;
  onDevice(row);
  const detail = state.details.get(row.id);
  if (detail) {
    for (const property of properties) {
      const at = detail.properties.findIndex((p) => p.epc === property.epc);
      property.loadedAt = Date.now();
      if (at >= 0) detail.properties[at] = property; else detail.properties.push(property);
    }
  }
  view.update && view.update({ kind: "values", id: row.id, properties });
}

function onEvent(event) {
  state.events.push(event);
  if (state.events.length > 200) state.events.shift();
  if (event.kind === "write" || event.kind === "refused") {
    const done = state.writes.get(event.write);
    if (done) { state.writes.delete(event.write); done(event); }
    else if (event.write) {
      state.outcomes.set(event.write, event);
      if (state.outcomes.size > 50) state.outcomes.delete(state.outcomes.keys().next().value);
    }
    if (event.write && event.kind === "refused") {
      const row = state.devices.get(event.device);
      if (row) row.refused_writes = (row.refused_writes || 0) + 1;
    }
  }
  view.update && view.update({ kind: "event", event });
}

async function reload() {
  const data = await api("api/devices");
  state.seenAt = Date.now();
  state.devices = new Map(data.devices.map((d) => [d.id, { ...d, loadedAt: state.seenAt }]));
  const events = await api("api/events");
  state.events = events.events;
}

function showLink(live) {
  state.live = live;
  link.textContent = live ? "live" : "connection lost: reconnecting…";
  link.className = live ? "link live" : "link lost";
}

// ---- views ----

let view = {};

function heading(text, ...more) { return h("h1", {}, text, ...more); }

function findFlow(flow) {
  for (const row of state.devices.values()) {
    if (row.eoj.startsWith(flow.eoj)) {
      const detail = state.details.get(row.id);
      const property = detail && detail.properties.find((p) => p.epc === flow.epc);
      if (property && typeof property.number === "number") return { row, value: property.number };
      return { row, value: null };
    }
  }
  return null;
}

async function loadDetail(id) {
  const detail = await api(`api/devices/${encodeURIComponent(id)}`);
  detail.loadedAt = Date.now();
  state.details.set(id, detail);
  return detail;
}

function homeView() {
  const flows = h("div", { class: "grid", id: "flows" });
  const days = h("div", { class: "card", id: "days" }, h("p", { class: "muted" }, "Loading energy…"));
  const attention = h("div", { class: "card", id: "attention" });
  replace(main, heading("Home"), flows, h("h2", {}, "Energy today and yesterday"), days,
          h("h2", {}, "Needs attention"), attention);

  const drawFlows = () => {
    const solar = findFlow(FLOWS.solar);
    const battery = findFlow(FLOWS.battery);
    const soc = findFlow(FLOWS.soc);
    const grid = findFlow(FLOWS.grid);
    const card = (name, title, value, detail) =>
      h("div", { class: `card flow ${name}`, "data-flow": name }, h("div", { class: "muted" }, title),
        h("div", { class: "big" }, value), h("div", { class: "muted" }, detail));
    const cards = [];
    cards.push(card("solar", "Solar", solar ? watts(solar.value) : "–", solar ? "generating" : "no panels found"));
    let batteryText = "no battery found";
    if (battery) {
      const w = battery.value;
      batteryText = w === null ? "state unknown" : w > 0 ? "charging" : w < 0 ? "discharging" : "idle";
      if (soc && soc.value !== null) batteryText += `, ${Math.round(soc.value)} % full`;
    }
    cards.push(card("battery", "Battery", battery ? watts(battery.value === null ? null : Math.abs(battery.value)) : "–",
                    batteryText));
    let gridText = "no meter found";
    if (grid) gridText = grid.value === null ? "unknown" : grid.value >= 0 ? "importing" : "exporting";
    cards.push(card("grid", "Grid", grid ? watts(grid.value === null ? null : Math.abs(grid.value)) : "–", gridText));
    let house = null;
    if (grid && grid.value !== null) {
      house = grid.value + (solar && solar.value !== null ? solar.value : 0) -
              (battery && battery.value !== null ? battery.value : 0);
    }
    cards.push(card("house", "House", watts(house), house === null ? "needs the meter" : "consuming"));
    replace(flows, cards);
  };

  const drawAttention = () => {
    const rows = [...state.devices.values()].filter((d) => !d.available || d.refused_writes > 0);
    if (rows.length === 0) { replace(attention, h("p", { class: "ok" }, "Every device answers.")); return; }
    replace(attention, h("ul", { class: "events" }, rows.map((d) => h("li", {},
      h("a", { href: `#/device/${encodeURIComponent(d.id)}` }, d.name || d.id), " ",
      !d.available ? h("span", { class: "badge down" }, "unavailable") : null, " ",
      d.refused_writes > 0 ? h("span", { class: "badge down" }, `${d.refused_writes} refused write(s)`) : null))));
  };

  const loadDays = async () => {
    try {
      const energy = await api("api/energy?since=-2d&every=1d");
      const rows = energy.rows.slice(-2);
      const today = rows[rows.length - 1] || {};
      const yesterday = rows.length > 1 ? rows[0] : {};
      replace(days, h("table", {}, h("thead", {}, h("tr", {}, h("th", {}, "Flow"), h("th", { class: "num" }, "Today"),
        h("th", { class: "num" }, "Yesterday"))),
        h("tbody", {}, energy.flows.map((f) => h("tr", {}, h("td", {}, FLOW_TITLES[f] || f),
          h("td", { class: "num" }, kwh(today[f])), h("td", { class: "num" }, kwh(yesterday[f])))))));
    } catch (error) {
      replace(days, h("p", { class: "note", id: "history-off" }, `No energy per day: ${errorText(error)}.`));
    }
  };

  drawFlows();
  drawAttention();
  loadDays();
  // The devices the flows are read from (the first of each class), with every property.
  const wanted = new Set();
  for (const flow of Object.values(FLOWS)) {
    const first = [...state.devices.values()].find((row) => row.eoj.startsWith(flow.eoj));
    if (first) wanted.add(first.id);
  }
  Promise.all([...wanted].map((id) => loadDetail(id).catch(() => null))).then(drawFlows);
  return { update: () => { drawFlows(); drawAttention(); } };
}

function devicesView(query) {
  const text = h("input", { type: "search", placeholder: "Filter by name, class or address", "aria-label": "Filter",
                             value: query.get("q") || "" });
  const classes = h("select", { "aria-label": "Class" }, h("option", { value: "" }, "Every class"));
  const names = [...new Set([...state.devices.values()].map((d) => d.class || d.eoj))].sort();
  for (const name of names) classes.append(h("option", { value: name }, name));
  classes.value = query.get("class") || "";
  const body = h("tbody", { id: "device-rows" });
  const count = h("p", { class: "muted" });
  replace(main, heading("Devices"), h("div", { class: "filters" }, text, classes), count,
          h("div", { class: "card" }, h("table", {}, h("thead", {}, h("tr", {}, h("th", {}, "Name"),
            h("th", { class: "hide-narrow" }, "Class"), h("th", { class: "hide-narrow" }, "Address"),
            h("th", {}, "State"), h("th", {}, "Last seen"), h("th", {}, "Values"))), body)));

  const draw = () => {
    const needle = text.value.trim().toLowerCase();
    const rows = [...state.devices.values()].filter((d) => {
      if (classes.value && (d.class || d.eoj) !== classes.value) return false;
      const hay = `${d.name || ""} ${d.id} ${d.class || ""} ${d.eoj} ${d.address}`.toLowerCase();
      return !needle || hay.includes(needle);
    });
    count.textContent = `${rows.length} of ${state.devices.size} objects`;
    replace(body, rows.map((d) => h("tr", { class: d.available ? "" : "gone", "data-id": d.id },
      h("td", {}, h("a", { href: `#/device/${encodeURIComponent(d.id)}` }, d.name || d.id)),
      h("td", { class: "hide-narrow" }, d.class || d.eoj),
      h("td", { class: "hide-narrow" }, d.address),
      h("td", {}, h("span", { class: d.available ? "badge up" : "badge down" }, d.available ? "available" : "unavailable")),
      h("td", { class: "age" }, ago(ageNow(d))),
      h("td", { class: "headline" }, d.headline.map((v) => shown(v)).join(" · ")))));
  };
  text.addEventListener("input", draw);
  classes.addEventListener("change", draw);
  draw();
  const timer = setInterval(draw, 5000);
  return { update: draw, leave: () => clearInterval(timer) };
}

function controlFor(device, property, outcome) {
  const control = property.control;
  if (!control || state.session.read_only) return null;
  const send = async (value) => {
    replace(outcome, h("span", { class: "muted" }, "sending…"));
    try {
      const sent = await api(`api/devices/${encodeURIComponent(device.id)}/properties/${encodeURIComponent(property.key)}`,
                             { method: "PUT", body: { value } });
      replace(outcome, h("span", { class: "muted" }, "accepted for sending, waiting for the read-back…"));
      const shown = (result) => {
        const item = (result.properties || [])[0] || {};
        if (result.ok) {
          replace(outcome, h("span", { class: "ok" }, `confirmed: reads back ${item.read_back === null ? "–" : JSON.stringify(item.read_back)}`));
        } else {
          replace(outcome, h("span", { class: "error" }, `refused: ${item.reason || result.error || "the device refused it"}`));
        }
      };
      // A write on the LAN may be confirmed before its answer here is read.
      const early = state.outcomes.get(sent.write);
      if (early) { state.outcomes.delete(sent.write); shown(early); } else state.writes.set(sent.write, shown);
    } catch (error) {
      const reason = error.body && error.body.properties && error.body.properties[0] && error.body.properties[0].reason;
      replace(outcome, h("span", { class: "error" }, `refused: ${reason || errorText(error)}`));
    }
  };
  if (control.kind === "switch") {
    return h("div", { class: "control" }, control.states.map((s) =>
      h("button", { type: "button", class: property.value === s.key ? "" : "quiet", "data-value": s.key,
                    onclick: () => send(s.key) }, s.label)));
  }
  if (control.kind === "list") {
    const select = h("select", { "aria-label": property.title },
      control.states.map((s) => h("option", { value: s.key }, s.label)));
    if (property.value) select.value = property.value;
    return h("div", { class: "control" }, select, h("button", { type: "button", onclick: () => send(select.value) }, "Set"));
  }
  const input = h("input", { type: control.kind === "number" ? "number" : "text", "aria-label": property.title,
                             min: control.min, max: control.max, step: control.step,
                             value: typeof property.number === "number" ? property.number : "" });
  return h("div", { class: "control" }, input, control.unit ? h("span", { class: "muted" }, control.unit) : null,
           h("button", { type: "button", onclick: () => send(control.kind === "number" ? Number(input.value) : input.value) }, "Set"),
           control.kind === "number" ? h("span", { class: "muted" }, `${control.min} to ${control.max}, step ${control.step}`) : null);
}

function deviceView(id) {
  replace(main, heading("Device"), h("p", { class: "muted" }, "Loading…"));
  let detail = null;
  const body = h("tbody", { id: "property-rows" });
  const status = h("p", { class: "muted" });
  const chartCard = h("div", { class: "card", id: "chart-card" });
  let chartKey = null;
  let range = "24h";
  const outcomes = new Map();

  const drawChart = async () => {
    dropCharts();
    if (!chartKey) {
      replace(chartCard, h("p", { class: "muted" }, "Choose a numeric property's chart button."));
      return;
    }
    const ranges = { "1h": ["-1h", "raw"], "24h": ["-24h", "5m"], "7d": ["-7d", "1h"], "30d": ["-30d", "1d"] };
    const tabs = h("div", { class: "tabs" }, Object.keys(ranges).map((r) =>
      h("button", { type: "button", class: r === range ? "here" : "quiet", onclick: () => { range = r; drawChart(); } }, r)));
    const canvas = h("canvas", { "aria-label": `History of ${chartKey}` });
    const holder = h("div", { class: "chart" }, canvas);
    replace(chartCard, h("h2", {}, `History: ${chartKey}`), tabs, holder);
    const [since, every] = ranges[range];
    try {
      const history = await api(`api/history?device=${encodeURIComponent(id)}&property=${encodeURIComponent(chartKey)}&since=${since}&every=${every}`);
      if (!history.points.length) { replace(holder, h("p", { class: "note" }, "No history in this range yet.")); return; }
      drawHistory(canvas, history);
    } catch (error) {
      replace(holder, h("p", { class: "note", id: "history-off" }, `No history: ${errorText(error)}.`));
    }
  };

  // A control is made once: a value arriving while someone types must not take the field away.
  const controls = new Map();
  const controlOf = (p, outcome) => {
    if (!controls.has(p.epc)) controls.set(p.epc, controlFor(detail, p, outcome));
    const control = controls.get(p.epc);
    if (control) {
      for (const button of control.querySelectorAll("button[data-value]")) {
        button.className = button.dataset.value === p.value ? "" : "quiet";
      }
    }
    return control;
  };

  const draw = () => {
    if (!detail) return;
    const row = state.devices.get(id) || detail;
    status.textContent = `${row.available ? "available" : "unavailable"} · last seen ${ago(ageNow(row))} · ${detail.address} · ${detail.eoj}`;
    replace(body, detail.properties.map((p) => {
      let outcome = outcomes.get(p.epc);
      if (!outcome) { outcome = h("div", { class: "outcome" }); outcomes.set(p.epc, outcome); }
      const age = p.age_s === null ? null : p.age_s + Math.floor((Date.now() - (p.loadedAt || detail.loadedAt)) / 1000);
      return h("tr", { "data-key": p.key },
        h("td", {}, p.title, h("div", { class: "muted" }, `${p.key} · ${p.epc}`)),
        h("td", { class: "value" }, shown(p)),
        h("td", { class: "hide-narrow" }, p.at ? `${ago(age)} · ${p.origin}` : "not read"),
        h("td", {}, controlOf(p, outcome), outcome,
          typeof p.number === "number" ? h("button", { type: "button", class: "quiet", onclick: () => { chartKey = p.key; drawChart(); } }, "Chart") : null));
    }));
  };

  const readNow = h("button", { type: "button", onclick: async () => {
    readNow.disabled = true;
    try { await api(`api/devices/${encodeURIComponent(id)}/read`, { method: "POST" }); status.textContent = "reading…"; }
    catch (error) { status.textContent = `read refused: ${errorText(error)}`; }
    setTimeout(() => { readNow.disabled = false; }, 1000);
  } }, "Read now");

  loadDetail(id).then((loaded) => {
    detail = loaded;
    replace(main, heading(detail.name || detail.id, " ", h("span", { class: "muted" }, detail.class || "")),
            h("div", { class: "filters" }, status, state.session.read_only ? null : readNow),
            h("div", { class: "card" }, h("table", {}, h("thead", {}, h("tr", {}, h("th", {}, "Property"),
              h("th", {}, "Value"), h("th", { class: "hide-narrow" }, "Age · origin"), h("th", {}, ""))), body)),
            chartCard);
    draw();
    drawChart();
  }).catch((error) => replace(main, heading("Device"), h("p", { class: "error" }, errorText(error))));
  const timer = setInterval(draw, 5000);
  return {
    update: (change) => {
      if (change.kind === "values" && change.id === id) { detail = state.details.get(id); draw(); }
    },
    leave: () => { clearInterval(timer); dropCharts(); },
  };
}

function energyView() {
  const chartHolder = h("div", { class: "card" }, h("p", { class: "muted" }, "Loading…"));
  const totals = h("div", { class: "card", id: "energy-totals" });
  replace(main, heading("Energy"), chartHolder, totals);
  api("api/energy?since=-30d&every=1d").then((energy) => {
    const canvas = h("canvas", { "aria-label": "Energy per day" });
    const download = h("button", { type: "button", class: "quiet", onclick: () => {
      const lines = [["start", ...energy.flows, "gaps"].join(",")];
      for (const row of energy.rows) lines.push([row.start, ...energy.flows.map((f) => row[f] ?? ""), row.gaps].join(","));
      const url = URL.createObjectURL(new Blob([lines.join("\n") + "\n"], { type: "text/csv" }));
      const a = h("a", { href: url, download: "tavrisk-energy.csv" });
      document.body.append(a); a.click(); a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    } }, "Download CSV");
    replace(chartHolder, h("div", { class: "chart" }, canvas), download,
            (energy.notes || []).map((n) => h("p", { class: "note" }, n)));
    drawEnergy(canvas, energy);
    const sum = {};
    for (const f of energy.flows) sum[f] = energy.rows.reduce((t, r) => t + (r[f] || 0), 0);
    replace(totals, h("h2", {}, `Totals over ${energy.rows.length} days (${energy.tz})`),
      h("table", {}, h("tbody", {}, energy.flows.map((f) => h("tr", {}, h("td", {}, FLOW_TITLES[f] || f),
        h("td", { class: "num", "data-flow": f }, kwh(sum[f])))))));
  }).catch((error) => {
    replace(chartHolder, h("p", { class: "note", id: "history-off" }, `No energy per day: ${errorText(error)}.`));
    replace(totals);
  });
  return { leave: dropCharts };
}

function eventsView() {
  const list = h("ul", { class: "events", id: "event-list" });
  replace(main, heading("Events"), h("div", { class: "card" }, list));
  const line = (e) => h("li", {}, h("span", { class: `kind ${e.kind}` }, e.kind), " ",
    h("span", { class: "muted" }, new Date(e.t).toLocaleTimeString()), " ",
    e.device ? h("a", { href: `#/device/${encodeURIComponent(e.device)}` }, e.device) : null, " ", e.text || "");
  const draw = () => replace(list, state.events.slice().reverse().map(line));
  draw();
  return { update: (change) => { if (change.kind === "event") list.prepend(line(change.event)); } };
}

function serviceView() {
  const card = h("div", { class: "card", id: "service" }, h("p", { class: "muted" }, "Loading…"));
  replace(main, heading("Service"), card);
  const draw = async () => {
    try {
      const s = await api("api/service");
      const row = (k, v) => h("tr", {}, h("th", {}, k), h("td", {}, v));
      const mqtt = s.mqtt ? `${s.mqtt.connected ? "connected" : "not connected"} (MQTT ${s.mqtt.protocol}) · ${s.mqtt.published} published · ` +
        `${s.mqtt.dropped} dropped · ${s.mqtt.commands} commands · ${s.mqtt.refused} refused · ${s.mqtt.reconnects} reconnects` : "no broker";
      const history = s.history.enabled ? `${s.history.size_bytes} bytes` : "off";
      replace(card, h("table", {}, h("tbody", {},
        row("Version", s.version), row("Up", ago(s.uptime_s).replace(" ago", "")),
        row("Nodes", s.nodes), row("Objects", `${s.objects} (${s.unavailable} unavailable)`),
        row("Requests", `${s.requests.sent} sent · ${s.requests.answers} answers · ${s.requests.timeouts} time-outs · ${s.requests.retries} retries · ${s.requests.announcements} announcements`),
        row("MQTT", mqtt), row("History", history),
        row("Page", `${s.web.read_only ? "read-only" : "may write"} · ${s.web.login ? "password" : "no password"} · ${s.web.https ? "HTTPS" : "HTTP"} · ${s.web.open_pages} open`))));
    } catch (error) { replace(card, h("p", { class: "error" }, errorText(error))); }
  };
  draw();
  const timer = setInterval(draw, 5000);
  return { leave: () => clearInterval(timer) };
}

function loginView() {
  const password = h("input", { type: "password", autocomplete: "current-password", "aria-label": "Password", required: true });
  const message = h("p", { class: "error", role: "alert" });
  const form = h("form", { class: "login card" }, h("h1", {}, "Log in to tavrisk"), password, h("button", { type: "submit" }, "Log in"), message);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const done = await api("api/login", { method: "POST", body: { password: password.value } });
      setToken(done.csrf);
      await start();
    } catch (error) { message.textContent = errorText(error); }
  });
  replace(main, form);
  password.focus();
}

// ---- routing ----

function route() {
  if (view.leave) view.leave();
  const [path, search] = location.hash.replace(/^#/, "").split("?");
  const query = new URLSearchParams(search || "");
  const parts = (path || "/").split("/").filter(Boolean);
  const page = parts[0] || "home";
  for (const a of document.querySelectorAll("#nav a")) a.classList.toggle("here", a.dataset.page === page);
  if (page === "devices") view = devicesView(query);
  else if (page === "device" && parts[1]) view = deviceView(decodeURIComponent(parts[1]));
  else if (page === "energy") view = energyView();
  else if (page === "events") view = eventsView();
  else if (page === "service") view = serviceView();
  else view = homeView();
}

let closeStream = null;

async function start() {
  state.session = await api("api/session");
  if (state.session.login_required && !state.session.logged_in) {
    link.textContent = "";
    loginView();
    return;
  }
  setToken(state.session.csrf);
  document.getElementById("logout").hidden = !state.session.login_required;
  await reload();
  if (closeStream) closeStream();
  closeStream = openStream({
    values: onValues, device: (row) => { onDevice(row); view.update && view.update({ kind: "device", id: row.id }); },
    event: onEvent,
    reset: () => reload().then(route),
  }, (live) => {
    const wasLost = !state.live;
    showLink(live);
    // What happened while the stream was lost is read again.
    if (live && wasLost && state.devices.size) reload().then(() => view.update && view.update({ kind: "reload" }));
  });
  window.onhashchange = route;
  route();
}

document.getElementById("logout").addEventListener("click", async () => {
  try { await api("api/logout", { method: "POST" }); } catch { /* the session is gone either way */ }
  if (closeStream) closeStream();
  location.reload();
});

start().catch((error) => replace(main, h("p", { class: "error" }, `The service did not answer: ${errorText(error)}`)));
