// Reached by in-page navigation only: no shell of its own.
export const prerender = false;
