// The real-time bar's page is still a stand-in: this loader, added by the page's inline script, brings zq-invoke.js
// and the page's own script (data-page) with the same "?v=" stamp. It goes when the bar's page lands.
(function () {
  const me = document.currentScript;
  if (!me || !me.dataset.page) return;
  const stamp = new URL(me.src).searchParams.get('v') || String(Date.now());
  for (const name of ['zq-invoke.js', me.dataset.page]) {
    const s = document.createElement('script');
    s.src = name + '?v=' + stamp;
    s.async = false;
    document.body.appendChild(s);
  }
})();
