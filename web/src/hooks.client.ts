import { installFetchShim } from '$lib/shell/fetch-shim';

// Before any page code runs: the router's version check and the pages' own
// reads of embedded files use fetch().
installFetchShim();
