import adapter from '@sveltejs/adapter-static';

// The build version is the build time in milliseconds. It is pinned so that two
// builds of the same sources produce the same embedded bytes; override it with
// TAVIX_WEB_VERSION when a release needs a fresh one.
const version = process.env.TAVIX_WEB_VERSION ?? '1794372983072';

// The CMake build writes the site into its own binary folder, so that several
// build trees can share one source tree.
const out = process.env.TAVIX_WEB_OUT ?? 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  kit: {
    adapter: adapter({
      pages: out,
      assets: out,
      // index.html is served for every path that names no file, at any depth,
      // so it is the fallback page: root-absolute references and base "".
      fallback: 'index.html',
      precompress: false,
      strict: true
    }),
    // Every other shell refers to its assets relative to its own folder and
    // computes base at run time.
    paths: { relative: true },
    version: { name: version, pollInterval: 0 },
    output: { bundleStrategy: 'split' },
    prerender: { handleHttpError: 'fail', handleMissingId: 'fail', entries: ['*'] }
  }
};
