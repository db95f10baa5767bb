// Asks the local server for the state document with the page's token and
// shows whether it answered.
(function () {
  "use strict";
  var line = document.getElementById("status-line");
  fetch("/api/state", { headers: { "X-Quillon-Token": window.__QUILLON_TOKEN__ } })
    .then(function (reply) {
      line.textContent = "Local server answered with status " + reply.status + ".";
    })
    .catch(function (error) {
      line.textContent = "Local server unreachable: " + error;
    });
})();
