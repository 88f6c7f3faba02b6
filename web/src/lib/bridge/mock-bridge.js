// A stand-in for the desktop shell's bridge, for tests. It is self-contained
// (no imports, no closures over module state) so that page tests can inject its
// source into a browser before any page script runs.
//
// installMockBridge(target, options) sets target.__TAVIX_BRIDGE__ and
// target.__tavixMock:
//   options.label     the window label the shell would report ("main")
//   options.replies   command name -> reply value, or {error: value} to fail
//   options.bus       shared object to connect several mock windows (optional)
//   options.latencyMs delay before each reply (0)
// __tavixMock.calls lists every call as {name, args}; __tavixMock.pending()
// counts the calls whose reply has not been delivered yet; __tavixMock.emit(name,
// payload) delivers an event as the core would; __tavixMock.reply(name, fn)
// installs a handler (args) => value, which may throw an error value or
// return a promise (the reply waits for it, as a native menu's popup waits
// for the user);
// __tavixMock.replyBytes(name, fn) installs a raw-reply command's handler
// () => Uint8Array | ArrayBuffer, which may throw to fail the call.
export function installMockBridge(target, options) {
	const opts = options || {};
	const label = opts.label || 'main';
	const replies = Object.assign({}, opts.replies || {});
	const handlers = {};
	const byteHandlers = {};
	const calls = [];
	const listening = new Set();
	const bus = opts.bus || { windows: [] };
	const latency = opts.latencyMs || 0;
	let sink = null;
	let inFlight = 0;

	const self = {
		label,
		deliver(name, payload) {
			if (sink && listening.has(name)) sink(name, JSON.stringify(payload === undefined ? null : payload));
		}
	};
	bus.windows.push(self);

	function answer(name, args) {
		if (name === 'plugin:event|listen') {
			listening.add(args.event);
			return { ok: null };
		}
		if (name === 'plugin:event|unlisten') {
			listening.delete(args.event);
			return { ok: null };
		}
		if (name === 'plugin:event|emit' || name === 'plugin:event|emit_to') {
			for (const w of bus.windows) {
				if (name === 'plugin:event|emit' || w.label === args.target) w.deliver(args.event, args.payload);
			}
			return { ok: null };
		}
		if (Object.prototype.hasOwnProperty.call(handlers, name)) {
			const failed = (error) => ({ error: error instanceof Error ? error.message : error });
			try {
				const value = handlers[name](args);
				if (value !== null && typeof value === 'object' && typeof value.then === 'function') return value.then((v) => ({ ok: v === undefined ? null : v }), failed);
				return { ok: value === undefined ? null : value };
			} catch (error) {
				return failed(error);
			}
		}
		if (Object.prototype.hasOwnProperty.call(replies, name)) {
			const r = replies[name];
			if (r !== null && typeof r === 'object' && !Array.isArray(r) && 'error' in r) return { error: r.error };
			return { ok: r === undefined ? null : r };
		}
		return { error: `command ${name} not found` };
	}

	target.__TAVIX_BRIDGE__ = {
		label,
		call(name, argsJson) {
			const args = JSON.parse(argsJson);
			calls.push({ name, args });
			const answered = answer(name, args);
			inFlight++;
			const deliver = (envelope) =>
				new Promise((resolve) =>
					setTimeout(() => {
						inFlight--;
						resolve(envelope);
					}, latency)
				);
			if (typeof answered.then === 'function') return answered.then((a) => deliver(JSON.stringify(a)));
			return deliver(JSON.stringify(answered));
		},
		onEvent(s) {
			sink = s;
		},
		fetchRaw(name) {
			calls.push({ name, args: {} });
			inFlight++;
			return new Promise((resolve, reject) =>
				setTimeout(() => {
					inFlight--;
					if (!Object.prototype.hasOwnProperty.call(byteHandlers, name)) {
						reject(new Error(`raw command ${name} not found`));
						return;
					}
					try {
						const bytes = byteHandlers[name]();
						const view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
						resolve(view.slice().buffer);
					} catch (error) {
						reject(error instanceof Error ? error : new Error(String(error)));
					}
				}, latency)
			);
		}
	};
	target.__tavixMock = {
		calls,
		listening,
		bus,
		emit(name, payload) {
			self.deliver(name, payload);
		},
		reply(name, fn) {
			handlers[name] = fn;
		},
		replyBytes(name, fn) {
			byteHandlers[name] = fn;
		},
		callsOf(name) {
			return calls.filter((c) => c.name === name).map((c) => c.args);
		},
		pending() {
			return inFlight;
		}
	};
	return target.__tavixMock;
}
