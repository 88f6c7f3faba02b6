// Every page renders in the client; each shell is a static document with no
// markup, produced at build time.
export const ssr = false;
export const prerender = true;
export const trailingSlash = 'never';
