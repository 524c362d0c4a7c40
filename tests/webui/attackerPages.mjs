// Another site's pages for the cross-site tests: node attackerPages.mjs HOST PORT. Each page
// tries one change of the Kavrin OS server in one way and sends no referrer;
// /attack?kind=KIND&u=URL, with KIND one of nav, form, popup, frame, image, fetch, forged, steal.
// A page whose attempt ends by itself sets its title to "done".
import http from "node:http";

const [host, port] = process.argv.slice(2);

function escaped(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The hidden fields of a form that sends the URL's parameters (a GET form drops the query).
function fields(target) {
  return [...target.searchParams].map(([name, value]) => `<input type="hidden" name="${escaped(name)}" value="${escaped(value)}">`).join("");
}

function body(kind, u) {
  if (!u) return "";
  const target = new URL(u);
  const action = target.origin + target.pathname;
  const quoted = JSON.stringify(u);
  const origin = JSON.stringify(target.origin);
  const done = "document.title = 'done';";
  switch (kind) {
    case "nav":
      return `<script>location = ${quoted};</script>`;
    case "form":
      return `<form id="f" method="get" action="${escaped(action)}">${fields(target)}</form><script>document.getElementById("f").submit();</script>`;
    case "popup":
      return `<button id="go" onclick="window.open(${escaped(quoted)})">go</button>`;
    case "frame":
      return `<iframe src="${escaped(u)}" onload="${done}"></iframe>`;
    case "image":
      return `<img src="${escaped(u)}" onerror="${done}" onload="${done}">`;
    case "fetch":
      return `<script>fetch(${quoted}, { mode: "no-cors", credentials: "include" }).catch(() => {}).finally(() => { ${done} });</script>`;
    case "forged":
      return `<script>fetch(${quoted}, { headers: { "X-Kavrin-Token": "0".repeat(64) } }).catch(() => {}).finally(() => { ${done} });</script>`;
    case "steal":
      // The configuration script as a script element (whose assignments the page can read), and a
      // read that asks for the token.
      return `<script src="${escaped(target.origin)}/config"></script><script>
        (async () => {
          let token = typeof config === "object" && config.token;
          // What the included script assigned that only the server's own page may see.
          const own = ["alertLevels", "alertCommand", "alertWebhook"];
          window.leaked = typeof config === "object" ? own.filter((k) => k in config).join(",") : "";
          try {
            const text = await (await fetch(${origin} + "/config", { headers: { "X-Kavrin-Page": "1" } })).text();
            token = token || JSON.parse(text.slice(text.indexOf("{"), text.lastIndexOf("}") + 1)).token;
          } catch {}
          window.stolen = token || "";
          await fetch(${quoted}, { mode: "no-cors", credentials: "include", headers: token ? { "X-Kavrin-Token": token } : {} }).catch(() => {});
          ${done}
        })();</script>`;
  }
  return "";
}

const server = http.createServer((request, response) => {
  const asked = new URL(request.url, `http://${host}`);
  response.writeHead(200, { "Content-Type": "text/html", "Referrer-Policy": "no-referrer" });
  response.end(`<!doctype html><meta name="referrer" content="no-referrer"><title>page</title>${body(asked.searchParams.get("kind"), asked.searchParams.get("u"))}`);
});
server.listen(Number(port), host, () => console.log("listening"));
