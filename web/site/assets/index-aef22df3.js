// Shows the daemon's name, version and health until the full interface ships.
(function () {
  var state = document.getElementById("state");
  var name = document.getElementById("name");
  var ver = document.getElementById("version");
  function check() {
    fetch("/health", { cache: "no-store" })
      .then(function (r) { return r.json(); })
      .then(function (info) {
        name.textContent = info.name || "Velmora";
        ver.textContent = "v" + info.version;
        state.textContent = info.ok ? "运行正常" : "异常";
        state.className = info.ok ? "ok" : "bad";
      })
      .catch(function () {
        state.textContent = "无法连接";
        state.className = "bad";
      });
  }
  check();
  setInterval(check, 5000);
})();
