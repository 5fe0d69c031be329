// The page's service worker, served by the client at GET /sw.js. It only speaks for the client
// when a load of the page fails because nothing answers: the reload of a page whose program was
// closed then shows these words instead of the browser's own error page. Nothing is cached: the
// page and its address carry the token, and the page's API calls must fail as they do so the
// page's own logic sees the client gone.
"use strict";

const OFFLINE_PAGE = `<!doctype html>
<html lang="fa" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>اورویک لین</title>
<style>
html, body { margin: 0; height: 100%; }
body { background: #0E1116; color: #E6EAF0; font-family: Vazirmatn, Tahoma, sans-serif; font-size: 15px; line-height: 1.8; display: flex; align-items: center; justify-content: center; }
main { max-width: 34em; margin: 24px; background: #161B22; border: 1px solid #FF6B6B; border-radius: 14px; padding: 20px 24px; }
h1 { margin: 0 0 8px; font-size: 18px; color: #FF6B6B; }
p { margin: 6px 0; }
</style>
</head>
<body>
<main id="offline" role="alert">
<h1>اورویک لین جواب نمی‌ده.</h1>
<p>اگه بسته شده، دوباره بازش کن: از منوی استارت یا میان‌بر «اورویک لین» روی دسکتاپ.</p>
<p>وقتی باز شد، این صفحه رو دوباره بارگذاری کن تا برگرده.</p>
</main>
</body>
</html>
`;

// The words are the only thing on it: no script, nothing loaded from anywhere.
const OFFLINE_POLICY = "default-src 'none'; style-src 'unsafe-inline'";

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

self.addEventListener("fetch", (event) => {
  // Everything but a page load goes to the network as if there were no worker.
  if (event.request.mode !== "navigate") return;
  event.respondWith(
    fetch(event.request).catch(
      () =>
        new Response(OFFLINE_PAGE, {
          status: 503,
          headers: {
            "Content-Type": "text/html; charset=utf-8",
            "Cache-Control": "no-store",
            "Content-Security-Policy": OFFLINE_POLICY,
          },
        }),
    ),
  );
});
