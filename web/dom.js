// Elements built from text only: nothing a device sends is ever read as HTML.

export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") element.addEventListener(key.slice(2), value);
    else if (key === "class") element.className = value;
    else if (value === true) element.setAttribute(key, "");
    else element.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return element;
}

export function replace(parent, ...children) {
  parent.replaceChildren(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
}

// "12 s ago", "3 min ago", "2 h ago", "4 d ago".
export function ago(seconds) {
  if (seconds === null || seconds === undefined) return "never";
  if (seconds < 60) return `${seconds} s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} h ago`;
  return `${Math.floor(seconds / 86400)} d ago`;
}

// A value as shown: a state's label, a number with its unit, fields as key=value.
export function shown(property) {
  if (!property) return "–";
  const value = property.value;
  if (value === null || value === undefined) return "–";
  if (property.label) return property.label;
  if (typeof value === "number") {
    const text = Number.isInteger(value) ? String(value) : String(Math.round(value * 1000) / 1000);
    return property.unit ? `${text} ${property.unit}` : text;
  }
  if (typeof value === "object") {
    return Object.entries(value).map(([k, v]) => `${k}=${typeof v === "object" ? JSON.stringify(v) : v}`).join(", ");
  }
  return String(value);
}

export function kwh(value) {
  return value === null || value === undefined ? "–" : `${(Math.round(value * 1000) / 1000).toFixed(3)} kWh`;
}

export function watts(value) {
  if (value === null || value === undefined) return "–";
  return Math.abs(value) >= 10000 ? `${(value / 1000).toFixed(2)} kW` : `${Math.round(value)} W`;
}
