// The games tab: the system-wide switch and one switch per game.
import { api } from "./api.mjs";
import { $, h, put } from "./dom.mjs";
import { render, setReport, show } from "./report.mjs";
import { toast } from "./toast.mjs";

export function renderGames(r) {
  $("sysBox").hidden = r.system_allowed !== true;
  const sw = $("sysSwitch");
  if (document.activeElement !== sw) sw.checked = r.system === true;
  const box = $("games");
  if (box.contains(document.activeElement)) return;  // keep the user's focus
  const games = Array.isArray(r.games) ? r.games : [];
  if (!games.length) { put(box, h("div", { class: "muted" }, "لیست بازی‌ها خالیه.")); return; }
  put(box, games.map(g => {
    const chips = [];
    if (g.launcher) chips.push(" ", h("span", { class: "chip" }, "لانچر"));
    chips.push(" ", g.mode === "smart" ? h("span", { class: "chip accent" }, "هوشمند") : h("span", { class: "chip" }, "کامل"));
    if (g.running) chips.push(" ", h("span", { class: "chip good" }, "در حال اجرا"));
    const note = !g.allowed ? "برای این بازی پلن ماهانه لازمه" : !g.has_exe ? "هنوز پشتیبانی نمی‌شه" : "";
    return h("div", { class: "row game" },
      h("div", { class: "name" }, h("b", {}, h("bdi", {}, g.name ?? "")), chips, note ? h("div", { class: "note" }, note) : null),
      h("label", { class: "sw" },
        h("input", { type: "checkbox", dataset: { id: String(g.id ?? "") }, "aria-label": String(g.name ?? ""),
          checked: !!(g.on && g.allowed), disabled: !g.allowed || !g.has_exe }),
        h("span")));
  }));
}

export function wireGames() {
  $("games").addEventListener("change", async ev => {
    const inp = ev.target;
    if (!inp.dataset || inp.dataset.id === undefined) return;
    try { show(await api("/api/games", { id: inp.dataset.id, on: inp.checked })); } catch (e) { toast(e.message); }
  });
  $("sysSwitch").addEventListener("change", async ev => {
    const on = ev.target.checked;
    try {
      setReport(await api("/api/system", { on }));
      toast(on ? "کل سیستم از تونل رد می‌شه" : "فقط بازی‌های روشن");
      render();
    } catch (e) { toast(e.message); }
  });
}
