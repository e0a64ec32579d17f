// Loaded as a plain blocking script in <head>, before any style sheet is
// applied, so a page saved as dark never flashes light while it loads.
(function () {
  var theme = 'light';
  try {
    if (window.localStorage.getItem('tolvane-theme') === 'dark') theme = 'dark';
  } catch (e) {
    // Storage can be disabled by the browser; the default theme still applies.
  }
  document.documentElement.setAttribute('data-theme', theme);
  document.documentElement.style.colorScheme = theme;
})();
