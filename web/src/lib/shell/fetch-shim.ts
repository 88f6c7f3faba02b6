// The shell's web engine (Qt WebEngine 6.4) cannot fetch() from its own
// custom scheme, though XMLHttpRequest can. On such a page, same-origin GETs
// go through XHR and come back as ordinary Responses; everything else is
// left to the engine's fetch.

type Fetch = typeof fetch;

function originOf(url: URL): string {
	// A custom scheme's URL.origin is "null"; compare scheme and host instead.
	return `${url.protocol}//${url.host}`;
}

function headersOf(xhr: XMLHttpRequest): Headers {
	const headers = new Headers();
	for (const line of xhr
		.getAllResponseHeaders()
		.trim()
		.split(/[\r\n]+/)) {
		const colon = line.indexOf(':');
		if (colon > 0) {
			try {
				headers.append(line.slice(0, colon).trim(), line.slice(colon + 1).trim());
			} catch {
				/* a header the Headers class refuses: dropped */
			}
		}
	}
	return headers;
}

export function xhrFetch(url: string, init: RequestInit | undefined): Promise<Response> {
	return new Promise((resolve, reject) => {
		const xhr = new XMLHttpRequest();
		xhr.open('GET', url);
		xhr.responseType = 'arraybuffer';
		new Headers(init?.headers).forEach((value, name) => {
			try {
				xhr.setRequestHeader(name, value);
			} catch {
				/* forbidden header: the engine sets it */
			}
		});
		const signal = init?.signal;
		if (signal) {
			if (signal.aborted) {
				reject(new DOMException('The operation was aborted.', 'AbortError'));
				return;
			}
			signal.addEventListener('abort', () => xhr.abort(), { once: true });
		}
		xhr.onload = () => {
			const status = xhr.status >= 200 && xhr.status <= 599 ? xhr.status : 200;
			resolve(new Response(status === 204 || status === 304 ? null : xhr.response, { status, statusText: xhr.statusText, headers: headersOf(xhr) }));
		};
		xhr.onerror = () => reject(new TypeError('Failed to fetch'));
		xhr.onabort = () => reject(new DOMException('The operation was aborted.', 'AbortError'));
		xhr.send();
	});
}

export function installFetchShim(win: Window & typeof globalThis = window): void {
	const protocol = win.location.protocol;
	if (protocol === 'http:' || protocol === 'https:' || typeof win.fetch !== 'function') return;
	const original: Fetch = win.fetch.bind(win);
	const own = originOf(new URL(win.location.href));
	const shimmed: Fetch = (input, init) => {
		const request = input instanceof Request ? input : null;
		const method = (init?.method ?? request?.method ?? 'GET').toUpperCase();
		let url: URL;
		try {
			url = new URL(request ? request.url : String(input), win.location.href);
		} catch {
			return original(input, init);
		}
		if (method !== 'GET' || originOf(url) !== own) return original(input, init);
		return xhrFetch(url.href, { ...init, headers: init?.headers ?? request?.headers, signal: init?.signal ?? request?.signal });
	};
	win.fetch = shimmed;
}
