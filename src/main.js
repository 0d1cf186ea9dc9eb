// Placeholder main module: exercises the page API and nothing else.
const api = window.__TIDEWELL__;
const paired = document.getElementById("paired");
const log = document.getElementById("log");

function note(text) {
  const item = document.createElement("li");
  item.textContent = text;
  log.append(item);
}

if (!api) {
  paired.textContent = "page API missing";
} else {
  api.core.invoke("is_paired", {})
    .then((answer) => { paired.textContent = answer ? "yes" : "no"; })
    .catch((error) => { paired.textContent = "error: " + error; });

  for (const name of ["syncthing-ready", "syncthing-error", "pair-result", "install://line"]) {
    api.event.listen(name, (event) => {
      console.log(name, event.payload);
      note(name + ": " + JSON.stringify(event.payload));
    });
  }
}
