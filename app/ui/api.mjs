// The calls to the client's local API: the token from the page's own address in "X-OL", JSON in
// and out, a refused call as an Error with the client's message. An Error's `kind` tells a
// refusal ("refused") from a client that does not answer ("gone"), a call that took too long
// ("timeout") and one the player called off ("cancelled").

const TOKEN = new URLSearchParams(location.search).get("t") ?? "";

export const ERR_GONE = "ارتباط با برنامه برقرار نشد";
export const ERR_SLOW = "سرور اورویک لین دیر جواب داد؛ اینترنتت رو چک کن و دوباره امتحان کن.";

function failure(kind, msg) {
  const e = new Error(msg);
  e.kind = kind;
  return e;
}

export async function api(path, body, { timeoutMs = 0, signal } = {}) {
  const get = path === "/api/state";
  const ctl = new AbortController();
  let timedOut = false;
  const timer = timeoutMs > 0 ? setTimeout(() => { timedOut = true; ctl.abort(); }, timeoutMs) : null;
  const onCancel = () => ctl.abort();
  signal?.addEventListener("abort", onCancel);
  let res, data;
  try {
    try {
      res = await fetch(path, {
        method: get ? "GET" : "POST",
        headers: { "X-OL": TOKEN, "Content-Type": "application/json" },
        body: get ? undefined : JSON.stringify(body ?? {}),
        cache: "no-store",
        signal: ctl.signal,
      });
      try { data = await res.json(); } catch (e) { data = {}; }
    } catch (e) {
      if (timedOut) throw failure("timeout", ERR_SLOW);
      if (signal?.aborted) throw failure("cancelled", "");
      throw failure("gone", ERR_GONE);
    }
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", onCancel);
  }
  if (res.status < 200 || res.status > 299) {
    const msg = data && typeof data.error === "string" && data.error !== "" ? data.error : "خطا " + res.status;
    throw failure("refused", msg);
  }
  return data ?? {};
}

// A call that waits for the panel: the button shows a spinner, and after a moment a "لغو" button
// beside it lets the player out; the call gives up by itself after 20 s.
const PANEL_TIMEOUT_MS = 20000;
export async function panelCall(btn, path, body) {
  const ctl = new AbortController();
  btn.disabled = true;
  btn.classList.add("busy");
  const cancel = document.createElement("button");
  cancel.className = "btn ghost small cancel";
  cancel.textContent = "لغو";
  cancel.addEventListener("click", () => ctl.abort());
  const later = setTimeout(() => btn.after(cancel), 1500);
  try {
    return await api(path, body, { timeoutMs: PANEL_TIMEOUT_MS, signal: ctl.signal });
  } finally {
    clearTimeout(later);
    cancel.remove();
    btn.classList.remove("busy");
    btn.disabled = false;
  }
}
