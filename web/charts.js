// Charts through Chart.js, served by the service from the system's copy
// (Debian's libjs-chart.js): a property's history and the energy per day.

let charts = [];
let loading = null;

// Chart.js is large: it is read when the first chart is drawn, not with the page.
function chartLibrary() {
  if (window.Chart) return Promise.resolve(window.Chart);
  if (!loading) {
    loading = new Promise((resolve) => {
      const script = document.createElement("script");
      script.src = "javascript/chart.js/chart.min.js";
      script.onload = () => resolve(window.Chart || null);
      script.onerror = () => { loading = null; resolve(null); };
      document.head.append(script);
    });
  }
  return loading;
}

export function dropCharts() {
  for (const chart of charts) chart.destroy();
  charts = [];
}

function colour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || "#1f6f5c";
}

function timeLabel(ms, withDay) {
  const d = new Date(ms);
  return withDay ? d.toLocaleDateString(undefined, { month: "short", day: "numeric" }) + " " +
                   d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" })
                 : d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
}

function noCharts(canvas) {
  const note = document.createElement("p");
  note.className = "note";
  note.textContent = "Charts need Chart.js (Debian's libjs-chart.js) on the service's machine.";
  canvas.replaceWith(note);
}

export async function drawHistory(canvas, history) {
  if (!(await chartLibrary())) { noCharts(canvas); return; }
  const raw = history.every === "raw";
  const points = history.points
    .map((p) => ({ x: Date.parse(p.t), y: raw ? p.v : p.mean }))
    .filter((p) => typeof p.y === "number");
  const span = points.length ? points[points.length - 1].x - points[0].x : 0;
  const datasets = [{ label: `${history.title}${history.unit ? ` (${history.unit})` : ""}`, data: points,
                      borderColor: colour("--accent"), pointRadius: 0, borderWidth: 2, stepped: raw }];
  if (!raw) {
    datasets.push({ label: "min", data: history.points.map((p) => ({ x: Date.parse(p.t), y: p.min })),
                    borderColor: colour("--line"), pointRadius: 0, borderWidth: 1 });
    datasets.push({ label: "max", data: history.points.map((p) => ({ x: Date.parse(p.t), y: p.max })),
                    borderColor: colour("--line"), pointRadius: 0, borderWidth: 1 });
  }
  charts.push(new window.Chart(canvas, {
    type: "line",
    data: { datasets },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false,
      scales: { x: { type: "linear", ticks: { callback: (v) => timeLabel(v, span > 86400000) } } },
      plugins: { legend: { display: !raw } },
    },
  }));
}

export async function drawEnergy(canvas, energy) {
  if (!(await chartLibrary())) { noCharts(canvas); return; }
  const colours = { import: "--grid", export: "--muted", solar: "--solar", battery_in: "--battery",
                    battery_out: "--house", ev: "--warn" };
  const labels = energy.rows.map((r) => r.start.slice(5, 10));
  charts.push(new window.Chart(canvas, {
    type: "bar",
    data: { labels, datasets: energy.flows.map((f) => ({ label: f, data: energy.rows.map((r) => r[f]),
                                                         backgroundColor: colour(colours[f] || "--accent") })) },
    options: { animation: false, maintainAspectRatio: false,
               scales: { y: { title: { display: true, text: energy.unit } } } },
  }));
}
