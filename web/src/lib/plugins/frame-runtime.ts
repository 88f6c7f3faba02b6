// The script that runs first in every plug-in frame. It gives plug-in code
// its programming interface and speaks the envelope protocol with the page.
// It is kept as plain text, in the oldest syntax the frames understand, so
// that no build step can make it reach for a helper outside the frame.

export const frameRuntimeSource = String.raw`(function () {
	'use strict';
	var host = window.parent;
	var nextId = 1;
	var pending = new Map();
	var listeners = new Map();
	var definition = null;
	var init = null;
	var started = false;
	var escapeBeforeInit = false;
	var surface = null;
	var surfacePort = null;
	var channels = new Map();
	var snap = { self: null, participants: [], room: { label: '', phase: 'disconnected' }, state: {}, shares: [] };
	var api;

	function send(message, transfer) {
		host.postMessage(message, '*', transfer || []);
	}
	function sendEvent(event, payload) {
		send({ v: 1, kind: 'evt', event: event, payload: payload });
	}
	function request(method, params) {
		return new Promise(function (resolve, reject) {
			var id = nextId++;
			pending.set(id, { resolve: resolve, reject: reject });
			send({ v: 1, kind: 'req', id: id, method: method, params: params || {} });
		});
	}
	function stackOf(e) {
		return e && (e.stack || e.message) ? String(e.stack || e.message) : String(e);
	}
	function logText(a) {
		if (typeof a === 'string') return a;
		if (a instanceof Error) return a.stack || a.message;
		try {
			var t = JSON.stringify(a);
			return t === undefined ? String(a) : t;
		} catch (err) {
			return String(a);
		}
	}
	function log(level, args) {
		request('log', { level: level, args: Array.prototype.map.call(args, logText) }).catch(function () {});
	}
	function listen(event, callback) {
		if (typeof callback !== 'function') return function () {};
		var list = listeners.get(event);
		if (!list) listeners.set(event, (list = []));
		list.push(callback);
		return function () {
			var i = list.indexOf(callback);
			if (i >= 0) list.splice(i, 1);
		};
	}
	function fire(event, args) {
		var list = (listeners.get(event) || []).slice();
		for (var i = 0; i < list.length; i++) {
			try {
				list[i].apply(null, args);
			} catch (e) {
				log('error', ['listener for ' + event + ' threw', stackOf(e)]);
			}
		}
	}
	function makeChannel() {
		var port = null;
		var queue = [];
		var subscribers = [];
		return {
			attach: function (p) {
				if (port && port !== p) port.close();
				port = p;
				p.onmessage = function (e) {
					var list = subscribers.slice();
					for (var i = 0; i < list.length; i++) {
						try {
							list[i](e.data);
						} catch (err) {}
					}
				};
				var waiting = queue.splice(0);
				for (var i = 0; i < waiting.length; i++) p.postMessage(waiting[i]);
			},
			channel: {
				postMessage: function (message) {
					if (port) port.postMessage(message);
					else queue.push(message);
				},
				onMessage: function (callback) {
					subscribers.push(callback);
					return function () {
						var i = subscribers.indexOf(callback);
						if (i >= 0) subscribers.splice(i, 1);
					};
				}
			}
		};
	}
	function channelFor(id) {
		var c = channels.get(id);
		if (!c) channels.set(id, (c = makeChannel()));
		return c;
	}
	var utf8 = new TextEncoder();
	var fromUtf8 = new TextDecoder();
	function parseBytes(bytes) {
		try {
			return JSON.parse(fromUtf8.decode(bytes));
		} catch (e) {
			return undefined;
		}
	}

	api = {
		apiVersion: 1,
		hostVersion: '',
		hostSupports: { native: false, frames: false },
		plugin: { id: '', version: '', scope: '', permissions: [] },
		meeting: {
			get self() {
				return snap.self;
			},
			get participants() {
				return snap.participants.slice();
			},
			get room() {
				return snap.room;
			},
			on: function (name, callback) {
				return listen('meeting.' + name, callback);
			}
		},
		data: {
			publish: function (sub, payload, options) {
				var bytes = payload instanceof Uint8Array ? payload : utf8.encode(JSON.stringify(payload === undefined ? null : payload));
				var params = { sub: sub === undefined ? null : sub, payload: bytes, reliable: !(options && options.reliable === false) };
				if (options && Array.isArray(options.to)) params.to = options.to.slice();
				return request('data.publish', params);
			},
			on: function (sub, callback) {
				return listen('data.message', function (m) {
					if (sub !== null && sub !== undefined && m.sub !== sub) return;
					callback({ sub: m.sub, sender: m.sender, payload: m.payload, json: parseBytes(m.payload) });
				});
			}
		},
		state: {
			set: function (value) {
				return request('state.set', { value: value === undefined ? null : value });
			},
			get: function (identity) {
				return snap.state[identity];
			},
			on: function (callback) {
				return listen('state.changed', callback);
			}
		},
		storage: {
			get: function (key) {
				return request('storage.get', { key: key });
			},
			set: function (key, value) {
				return request('storage.set', { key: key, value: value });
			},
			delete: function (key) {
				return request('storage.delete', { key: key });
			},
			keys: function () {
				return request('storage.keys', {});
			}
		},
		ui: {
			channel: function (surfaceId) {
				if (surface && surface.id === surfaceId) return surfacePort.channel;
				return channelFor(surfaceId).channel;
			},
			onAction: function (callback) {
				return listen('ui.action', callback);
			},
			setButton: function (buttonId, patch) {
				return request('ui.setButton', { buttonId: buttonId, patch: patch || {} });
			},
			openSurface: function (surfaceId) {
				return request('ui.openSurface', { surfaceId: surfaceId });
			},
			closeSurface: function (surfaceId) {
				return request('ui.closeSurface', { surfaceId: surfaceId });
			},
			toast: function (text, options) {
				return request('ui.toast', { text: text, variant: (options && options.variant) || 'info' });
			}
		},
		shares: {
			list: function () {
				return snap.shares.slice();
			},
			on: function (callback) {
				return listen('shares.changed', callback);
			}
		},
		net: {
			fetch: function (url, options) {
				var o = options || {};
				return request('net.fetch', { url: url, method: o.method || 'GET', headers: o.headers || {}, body: o.body }).then(function (r) {
					var json;
					try {
						json = JSON.parse(r.body);
					} catch (e) {
						json = undefined;
					}
					return { status: r.status, ok: r.status >= 200 && r.status <= 299, headers: r.headers, text: r.body, json: json };
				});
			}
		},
		clipboard: {
			writeText: function (text) {
				return request('clipboard.writeText', { text: text });
			}
		},
		chat: {
			post: function (text) {
				return request('chat.post', { text: String(text) });
			},
			onCommand: function (name, handler) {
				return listen('chat.command', function (c) {
					if (c.name !== name) return;
					Promise.resolve()
						.then(function () {
							return handler({ name: c.name, args: c.args === undefined ? '' : c.args, invoker: c.invoker === undefined ? null : c.invoker });
						})
						.then(function (answer) {
							if (typeof answer === 'string' && answer.trim() !== '')
								return request('chat.respond', { commandId: c.commandId, text: answer }).catch(function () {});
						})
						.catch(function (e) {
							log('error', ['/' + name + ' failed', stackOf(e)]);
						});
				});
			}
		},
		log: {
			debug: function () {
				log('debug', arguments);
			},
			info: function () {
				log('info', arguments);
			},
			warn: function () {
				log('warn', arguments);
			},
			error: function () {
				log('error', arguments);
			}
		}
	};

	function start() {
		if (started || !definition || !init) return;
		started = true;
		Promise.resolve()
			.then(function () {
				if (surface) {
					if (typeof definition.mountSurface !== 'function') throw new Error('plugin declares surfaces but has no mountSurface');
					return definition.mountSurface(api, { id: surface.id, kind: surface.kind, root: document.body || document.documentElement, channel: surfacePort.channel });
				}
				if (typeof definition.activate === 'function') return definition.activate(api);
			})
			.then(
				function () {
					sendEvent('activated', {});
				},
				function (e) {
					sendEvent('error', { message: e && e.message ? String(e.message) : String(e), stack: e && e.stack ? String(e.stack) : '' });
				}
			);
	}

	function onInit(payload, ports) {
		init = payload || {};
		api.apiVersion = init.apiVersion;
		api.hostVersion = init.hostVersion;
		api.hostSupports = init.hostSupports;
		api.plugin = { id: init.pluginId, version: init.version, scope: init.scope, permissions: (init.grantedPermissions || []).slice() };
		if (init.meeting) {
			snap.self = init.meeting.self || null;
			snap.participants = (init.meeting.participants || []).slice();
			snap.room = init.meeting.room || snap.room;
		}
		if (init.state) for (var k in init.state) snap.state[k] = init.state[k];
		if (init.shares) snap.shares = init.shares.slice();
		if (init.surface) {
			surface = init.surface;
			surfacePort = makeChannel();
			if (ports && ports[0]) surfacePort.attach(ports[0]);
		}
		sendEvent('ready', { pluginId: init.pluginId });
		if (escapeBeforeInit && surface) sendEvent('dismiss', { surfaceId: surface.id });
		escapeBeforeInit = false;
		start();
	}

	function replaceParticipant(p) {
		var list = snap.participants.filter(function (x) {
			return x.identity !== p.identity;
		});
		list.push(p);
		snap.participants = list;
	}

	function onEvent(event, payload, ports) {
		switch (event) {
			case 'ui.surface-opened':
				if (payload && ports && ports[0]) channelFor(payload.surfaceId).attach(ports[0]);
				break;
			case 'meeting.participant-joined':
				replaceParticipant(payload);
				// A plug-in that loads before the roster arrives learns who it
				// runs for from the local participant's arrival.
				if (payload && payload.isLocal) snap.self = payload;
				break;
			case 'meeting.participant-left':
				snap.participants = snap.participants.filter(function (x) {
					return x.identity !== payload.identity;
				});
				break;
			case 'meeting.participant-changed':
				replaceParticipant(payload);
				if (snap.self && snap.self.identity === payload.identity) snap.self = payload;
				break;
			case 'meeting.phase':
				snap.room = payload;
				break;
			case 'state.changed':
				if (payload.value === null || payload.value === undefined) delete snap.state[payload.identity];
				else snap.state[payload.identity] = payload.value;
				fire(event, [payload.identity, payload.value]);
				return;
			case 'shares.changed':
				snap.shares = (payload || []).slice();
				break;
		}
		fire(event, [payload]);
	}

	window.addEventListener('message', function (e) {
		if (e.source !== host) return;
		var m = e.data;
		if (!m || typeof m !== 'object' || m.v !== 1) return;
		if (m.kind === 'res') {
			var p = pending.get(m.id);
			if (!p) return;
			pending.delete(m.id);
			if (m.ok) p.resolve(m.result);
			else {
				var err = new Error((m.error && m.error.message) || 'request failed');
				err.code = m.error && m.error.code;
				p.reject(err);
			}
			return;
		}
		if (m.kind !== 'evt') return;
		if (m.event === 'init') {
			if (!init) onInit(m.payload, e.ports);
			return;
		}
		if (!init) return;
		onEvent(m.event, m.payload, e.ports);
	});

	window.addEventListener(
		'keydown',
		function (e) {
			if (e.key !== 'Escape') return;
			if (!init) escapeBeforeInit = true;
			else if (surface) sendEvent('dismiss', { surfaceId: surface.id });
		},
		true
	);

	window.__tavixRegister = function (def) {
		if (!definition && def && typeof def === 'object') {
			definition = def;
			start();
		}
		return def;
	};
})();
`;
