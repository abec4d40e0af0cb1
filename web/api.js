// The service's HTTP API, by relative URLs so that the page works under a
// proxy's path prefix, and the live stream of what changes.

let csrf = null;

export function setToken(token) { csrf = token; }

export class ApiError extends Error {
  constructor(status, message, body) { super(message); this.status = status; this.body = body; }
}

export async function api(path, { method = "GET", body } = {}) {
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (method !== "GET" && csrf) headers["X-CSRF-Token"] = csrf;
  const response = await fetch(path, {
    method, headers, credentials: "same-origin",
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let data = null;
  try { data = await response.json(); } catch { data = null; }
  if (!response.ok) {
    throw new ApiError(response.status, (data && data.error) || `${response.status} ${response.statusText}`, data);
  }
  return data;
}

// The stream of events: handlers by event name; onState(true|false) as it
// connects and is lost. The browser reconnects by itself; a stream that
// ended for good is opened again after a pause.
export function openStream(handlers, onState) {
  let source = null;
  let retry = null;
  const open = () => {
    source = new EventSource("api/stream");
    source.onopen = () => onState(true);
    source.onerror = () => {
      onState(false);
      if (source.readyState === EventSource.CLOSED) {
        clearTimeout(retry);
        retry = setTimeout(open, 2000);
      }
    };
    for (const [name, handler] of Object.entries(handlers)) {
      source.addEventListener(name, (event) => {
        let data = null;
        try { data = JSON.parse(event.data); } catch { return; }
        handler(data);
      });
    }
  };
  open();
  return () => { clearTimeout(retry); if (source) source.close(); };
}
