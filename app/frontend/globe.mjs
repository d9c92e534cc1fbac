// Stand-in until the real page's module comes; the page loads nothing from it yet.
export {};
