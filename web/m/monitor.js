// Keeps the small live page's table up to date without reloading the page: every five seconds
// it reads the page again and puts the new table in place of the old one. Without scripts the
// page offers a refresh link instead.
(function () {
  "use strict";
  var PERIOD = 5000;

  function replaceTable(text) {
    var fresh = new DOMParser().parseFromString(text, "application/xhtml+xml").getElementById("monitor");
    var shown = document.getElementById("monitor");
    if (fresh && shown) shown.parentNode.replaceChild(document.importNode(fresh, true), shown);
  }

  // A failed read leaves the last figures and tries again at the next turn.
  function update() {
    fetch("/m/monitor", { cache: "no-store" })
      .then(function (response) {
        return response.ok ? response.text() : null;
      })
      .then(function (text) {
        if (text) replaceTable(text);
      })
      .catch(function () {})
      .then(function () {
        setTimeout(update, PERIOD);
      });
  }

  if (!window.fetch || !window.DOMParser) return;
  var note = document.getElementById("refresh-note");
  if (note) note.textContent = "The figures update every five seconds.";
  setTimeout(update, PERIOD);
})();
