// The calls to the client's local API: the token from the page's own address in "X-OL", JSON in
// and out, a refused call as an Error with the client's message.

const TOKEN = new URLSearchParams(location.search).get("t") ?? "";

export async function api(path, body) {
  const get = path === "/api/state";
  let res;
  try {
    res = await fetch(path, {
      method: get ? "GET" : "POST",
      headers: { "X-OL": TOKEN, "Content-Type": "application/json" },
      body: get ? undefined : JSON.stringify(body ?? {}),
      cache: "no-store",
    });
  } catch (e) {
    throw new Error("ارتباط با برنامه برقرار نشد");
  }
  let data;
  try { data = await res.json(); } catch (e) { data = {}; }
  if (res.status < 200 || res.status > 299) {
    const msg = data && typeof data.error === "string" && data.error !== "" ? data.error : "خطا " + res.status;
    throw new Error(msg);
  }
  return data ?? {};
}
