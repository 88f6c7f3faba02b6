// The wire formats that the native core and the pages share, as fixed values
// and worked rows. Nothing displays this object; the tests hold every
// implementation to it. Example codes, credentials and tokens are fixed only in
// form and length.

const exampleCode = 'abc-defg-hjk';
const exampleCredential = 'room-8535e993a1b76ed8a9ee59b265f53dfc';
const exampleUuid = '3f2b8c1e-9a4d-4e6f-8b2a-1c5d7e9f0a3b';
const exampleGrant = '0123456789abcdef0123456789abcdef';

const genericOriginError = 'Enter an https:// address, or http:// for localhost, 127.0.0.1, and [::1]. Origin only — no path.';
const httpOriginError = 'http:// is only allowed for localhost, 127.0.0.1, and [::1].';

export const protocolReference = {
	slugify: [
		['Design Review', 'design-review'],
		['design-review', 'design-review'],
		['  design   review  ', 'design-review'],
		['eng-sync', 'eng-sync'],
		['quick-mr2dzrhh', 'quick-mr2dzrhh'],
		['---', 'room'],
		['!!!', 'room'],
		['cafe creme', 'cafe-creme'],
		['Eng / Sync #2', 'eng-sync-2'],
		['UPPER lower 123', 'upper-lower-123']
	],
	roomCredentials: {
		code: exampleCode,
		credential: exampleCredential,
		typedCredential: `  ${exampleCredential.toUpperCase()}  `,
		normalisedCredential: exampleCredential,
		mediaRoomName: `tavix-room-${exampleCredential}`,
		hash: 'fnv1a-128',
		credentialPattern: '^room-[0-9a-f]{32}$'
	},
	inviteLinks: {
		label: 'Renamed Room',
		slug: 'renamed-room',
		code: exampleCode,
		httpsPath: `/renamed-room/${exampleCode}`,
		deepLink: `tavix://join/${exampleCode}`,
		webJoinQuery: `?code=${exampleCode}`
	},
	serverOrigins: [
		{ input: '  https://tavix.example.com///  ', origin: 'https://tavix.example.com' },
		{ input: 'https://tavix.example.com/api/token', origin: 'https://tavix.example.com' },
		{ input: 'https://tavix.example.com:443', origin: 'https://tavix.example.com' },
		{ input: 'https://[2001:db8::1]', origin: 'https://[2001:db8::1]' },
		{ input: 'http://localhost:8787', origin: 'http://localhost:8787' },
		{ input: 'http://127.0.0.1:8787', origin: 'http://127.0.0.1:8787' },
		{ input: 'http://[::1]:8787', origin: 'http://[::1]:8787' },
		{ input: 'http://localhost:80', origin: 'http://localhost' },
		{ input: 'http://tavix.example.com', error: httpOriginError },
		{ input: 'http://192.168.1.20:8787', error: httpOriginError },
		{ input: 'http://[2001:db8::1]', error: httpOriginError },
		{ input: 'https://user:secret@tavix.example.com', error: genericOriginError },
		{ input: 'https://tavix.example.com/rooms', error: genericOriginError }
	],
	roomMetadataRegistration: {
		request: { name: 'Eng meeting', room: exampleCredential, open: false },
		mediaRoom: `tavix-room-${exampleCredential}`,
		metadata: '{"displayName":"Eng meeting","open":false}'
	},
	tokenResponse: { keys: ['url', 'token', 'room', 'displayName'], urlScheme: 'wss', room: `tavix-room-${exampleCredential}` },
	roomStatusRequest: {
		maxRooms: 64,
		maxParticipantNames: 32,
		request: { rooms: [{ room: exampleCredential, accessCode: exampleCode }, { room: exampleCredential }] },
		responseKeys: [
			['id', 'name', 'occupancy', 'open', 'participants'],
			['id', 'name', 'occupancy', 'open']
		],
		participantKeys: ['name'],
		directoryGetStatus: 410
	},
	closedRoomTokenRequest: {
		metadata: { removed: [`web-${exampleUuid}`] },
		request: { room: exampleCredential, identity: `web-${exampleUuid}`, displayName: 'Guest', accessCode: exampleCode },
		status: 403
	},

	windowTracks: [
		[1, 'tavix-window-1'],
		[123456, 'tavix-window-123456'],
		[2147483647, 'tavix-window-2147483647']
	],
	micTrack: { name: 'tavix-mic', source: 'microphone' },
	screenAudioTracks: [
		{ sourceKey: 'system', name: 'tavix-window-audio-system', source: 'screenshare_audio', defaultEnabled: false },
		{ sourceKey: 'process', pid: 42, name: 'tavix-window-audio-process-42', source: 'screenshare_audio', defaultEnabled: false }
	],
	cameraTracks: [
		['Web Tester', 'tavix-camera-web-tester'],
		['___', 'tavix-camera-anon'],
		[exampleUuid, `tavix-camera-${exampleUuid}`]
	],
	cameraWindowIds: {
		rule: 'fnv1a-32 of the track name, low 8 bits per character, OR 0x80000000',
		rows: [
			['tavix-camera-web-tester', 4144746484],
			['tavix-camera-anon', 3901656912]
		]
	},
	aiTracks: [
		[1, 'tavix-ai-window-1'],
		[42, 'tavix-ai-window-42']
	],

	sourceKindMetadata: { key: 'tavixWindowKinds', kinds: ['display', 'window'], rows: { '7': 'window', '9': 'display' }, absentId: '8' },
	sourceScaleMetadata: { key: 'tavixWindowScales', valid: [0.64, 1.5], invalid: [0, -1, '1.0'] },
	identityPaletteMetadata: { key: 'tavixIdentityPaletteIndex', value: 2, index: 2 },
	windowZOrderMetadata: { key: 'tavixWindowZOrder', order: [42, 7, 99], front: 42, middle: 7, back: 99 },
	windowUrlMetadata: {
		key: 'tavixWindowUrls',
		rows: [
			['https://docs.example.com/page?x=1#top', 'https://docs.example.com/page'],
			['http://intranet.example.com/a', 'http://intranet.example.com/a'],
			['file:///home/user/notes.txt', null]
		]
	},

	topics: {
		telepointer: 'tavix.telepointer',
		remoteControl: 'tavix.remote-control',
		remoteClipboardText: 'tavix.remote-control.clipboard-text',
		pipelineStats: 'tavix.pipeline-stats',
		draw: 'tavix.draw',
		aiChat: 'tavix.ai-chat',
		chat: 'tavix.chat',
		pluginPrefix: 'plugin/'
	},
	telepointerFields: ['activity', 'surfaceOwnerId', 'userId', 'visible', 'windowId', 'x', 'y'],
	identityPalette: {
		hashRule: 'utf16-hash-times-31-mod-6',
		colors: [
			['plum', '#f06cc9'],
			['blue', '#6e8bff'],
			['green', '#7ff0a3'],
			['amber', '#e8b84b'],
			['lilac', '#d6b8f0'],
			['slate', '#8fa6b8']
		]
	},
	fnv1a32: [
		['', '811c9dc5'],
		['a', 'e40c292c']
	],

	pipelineStatsMessages: {
		topic: 'tavix.pipeline-stats',
		reliable: true,
		commonKeys: [
			'v',
			'role',
			'reporterId',
			'ownerIdentity',
			'windowId',
			'seq',
			'sentAtMs',
			'grabbed',
			'encodedSent',
			'received',
			'decoded',
			'captureState',
			'receiverFreeze',
			'publicationSid',
			'shareEpoch',
			'lifecycle'
		],
		senderOnlyKeys: ['lowerRungs'],
		stageKeys: ['width', 'height', 'fps', 'kbps'],
		senderStages: ['grabbed', 'encodedSent'],
		receiverStages: ['received', 'decoded'],
		captureStateKeys: ['state', 'fps', 'dirtyRectCount', 'dirtyAreaPx', 'occlusionPct', 'cpu'],
		captureCpuKeys: ['lockCopyMs', 'convertMs', 'captureFrameReturnMs'],
		receiverFreezeKeys: ['freezeCount', 'framesDropped', 'qualityLimitationReason'],
		lowerRungsKeys: ['funded', 'delivering'],
		rows: {
			sender: { role: 'sender', captureState: 'live', lifecycle: 'captureReady' },
			receiver: { role: 'receiver', qualityLimitationReason: 'stats-frame-starvation', lifecycle: 'firstPresented' }
		}
	},

	drawMessages: {
		topic: 'tavix.draw',
		reliable: true,
		keys: ['v', 'type', 'ownerIdentity', 'windowId', 'seq', 'strokeId', 'points'],
		rows: [
			{ type: 'begin', strokeId: 'stroke-<identity>-<n>', points: 'first' },
			{ type: 'points', strokeId: 'stroke-<identity>-<n>', points: 'next' },
			{ type: 'end', strokeId: 'stroke-<identity>-<n>', points: 'empty' },
			{ type: 'text', strokeId: 'text-<identity>-<n>', points: 'anchor', text: 'Hello Tavix' },
			{ type: 'clear', strokeId: null, points: 'empty' }
		],
		cameraStrokeId: 'stroke-camera-<identity>-<n>'
	},

	remoteControlMessages: {
		topic: 'tavix.remote-control',
		commonKeys: ['v', 'targetUserId', 'controllerId', 'windowId', 'seq', 'kind'],
		modifierKeys: ['alt', 'ctrl', 'meta', 'shift'],
		grantToken: exampleGrant,
		secondGeneration: {
			keys: ['controlSessionId', 'inputId', 'inputSeq', 'operationFingerprintVersion', 'operationFingerprint'],
			optional: ['sentAtMs'],
			operationFingerprintVersion: 1,
			operationFingerprintPattern: '^[0-9a-f]{64}$'
		},
		capableKeys: ['targetKind', 'shareInstanceId'],
		rows: {
			request: { kind: 'request', capable: { targetKind: 'window', controllerCapabilities: ['legacyControl', 'discretePointerV1', 'discreteScrollV1'] } },
			release: { kind: 'release' },
			statusActive: {
				kind: 'status',
				status: 'active',
				message: 'Remote control active for shared window',
				supportsBinaryHotPath: true,
				supportsRedundantInput: true,
				hostCapabilities: ['discretePointerV1', 'discreteScrollV1', 'windowLocalPointer', 'globalKeyboard', 'uiaInvoke', 'uiaScroll', 'unicodeText']
			},
			statusNotShared: { kind: 'status', status: 'requestUnavailable', message: 'Remote control is not available because this window is not being shared.' },
			statusUpgrade: {
				kind: 'status',
				status: 'requestUnavailable',
				message: 'Controller upgrade required',
				reason: 'controllerUpgradeRequired',
				hostCapabilities: ['discretePointerV1', 'windowLocalPointer']
			},
			statusWaiting: { kind: 'status', status: 'awaitingConsent', message: 'Waiting for the sharer to approve remote control.' },
			statusDenied: { kind: 'status', status: 'denied', message: 'The sharer declined remote control.', reason: 'consentDenied' },
			pointerMove: { kind: 'pointer', action: 'move', button: -1, buttons: 0, lossy: true },
			pointerDown: { kind: 'pointer', action: 'down', button: 0, buttons: 1 },
			pointerUp: { kind: 'pointer', action: 'up', button: 0, buttons: 0 },
			pointerClick: { kind: 'pointer', action: 'click', button: 0, buttons: 0 },
			doubleClick: { kind: 'pointer', action: 'down', button: 0, buttons: 1, clickCount: 2 },
			wheel: { kind: 'wheel', deltaX: -12, deltaY: 120, deltaMode: 0 },
			key: { kind: 'key', action: 'down', key: 'c', code: 'KeyC', repeat: false, location: 0 },
			text: { kind: 'text', text: 'hello' },
			resultApplied: { kind: 'result', outcome: 'applied', deliveryRoute: 'replay', variantHostHoldMs: 7 },
			resultFailed: { kind: 'result', outcome: 'replayFailed', deliveryRoute: 'replay', failureCode: 'injectionTimeout' },
			resultSubmitted: { kind: 'result', targetKind: 'display', outcome: 'submitted', deliveryRoute: 'replay' }
		},
		rules: { lossy: ['pointer move with buttons 0'], reliable: 'everything else' }
	},
	remoteControlPacketPolicy: [
		{ packets: ['request', 'release'], reliability: 'reliable', destination: 'host', from: 'authenticated controller' },
		{ packets: ['status', 'result'], reliability: 'reliable', destination: 'controller', from: 'authenticated host' },
		{ packets: ['pointerMoveNoButtons'], reliability: 'lossy', destination: 'host', from: 'authenticated controller' },
		{
			packets: ['pointerHeldOrDiscrete', 'wheelLegacy', 'scrollDiscrete', 'key', 'text', 'copyRequest'],
			reliability: 'reliable',
			destination: 'host',
			from: 'authenticated controller'
		},
		{ packets: ['clipboardTextStream'], reliability: 'reliable', destination: 'target participant', from: 'participant holding the grant' },
		{ packets: ['redundantInputBundle'], reliability: 'lossy', destination: 'host', from: 'authenticated controller' }
	],
	remoteControlInputBundle: {
		kind: 'inputBundle',
		version: 1,
		topic: 'tavix.remote-control',
		lossy: true,
		keys: ['v', 'kind', 'windowId', 'stream', 'first', 'inputs'],
		streamPattern: '^[0-9a-f]{16}$',
		maxBundleInputs: 48,
		maxPayloadBytes: 1200,
		minBundleIntervalMs: 8,
		immediateCopies: 2,
		trailingCopyDelaysMs: [30, 100],
		maxRedundantCopies: 3,
		maxRedundantAgeMs: 500,
		hostGapHoldMs: 60
	},
	remoteControlBinaryFrames: {
		length: 27,
		magic: 0x50,
		version: 1,
		kinds: { pointerMove: 4, wheel: 5 },
		modifierBits: { alt: 1, ctrl: 2, meta: 4, shift: 8 },
		rows: [
			{ name: 'pointer move', x: 0.5, y: 0.25, seq: 42, windowId: 42, first23: '50 01 04 01 2a 00 00 00 2a 00 00 00 00 80 00 40 00 00 00 00 00 00 00' },
			{
				name: 'wheel',
				x: 0.5,
				y: 0.25,
				seq: 43,
				windowId: 42,
				ctrl: true,
				deltaX: -12,
				deltaY: 120,
				first23: '50 01 05 00 2b 00 00 00 2a 00 00 00 00 80 00 40 00 02 f4 ff 78 00 00'
			}
		]
	},
	remoteClipboardMessages: {
		keys: ['v', 'targetUserId', 'controllerId', 'windowId', 'seq', 'grantToken', 'kind', 'operationId'],
		kind: 'copy',
		operationIdPattern: '^[0-9a-f]{32}$'
	},
	remoteClipboardStreams: {
		topic: 'tavix.remote-control.clipboard-text',
		mimeType: 'text/plain; charset=utf-8',
		directions: ['copyResponse', 'paste'],
		attributes: ['direction', 'grantToken', 'operationId', 'windowId'],
		maxBytes: 1048576
	},

	latencyHistogramVectors: [
		{ name: 'empty', samples: [], n: 0, rejected: 0, p50: null, p95: null, max: null },
		{ name: 'single', samples: [42], n: 1, rejected: 0, p50: 42, p95: 42, max: 42 },
		{ name: 'zero', samples: [0], n: 1, rejected: 0, p50: 0, p95: 0, max: 0 },
		{ name: 'sub-millisecond', samples: [0.2, 0.7], n: 2, rejected: 0, p50: 1, p95: 1, max: 1 },
		{ name: 'clamp-above-max', samples: [7000, 5000.5], n: 2, rejected: 0, p50: 5000, p95: 5000, max: 5000 },
		{ name: 'negative-and-nan-rejected', samples: [-1, NaN, 10], n: 1, rejected: 2, p50: 10, p95: 10, max: 10 },
		{ name: 'one-to-hundred', samples: Array.from({ length: 100 }, (_, i) => i + 1), n: 100, rejected: 0, p50: 51, p95: 96, max: 100 },
		{ name: 'bimodal-tail', samples: [...Array(19).fill(4), 150], n: 20, rejected: 0, p50: 4, p95: 4, max: 150 },
		{ name: 'fractional', samples: [12.3, 12.7, 13.1, 250.4, 1999.9], n: 5, rejected: 0, p50: 13, p95: 1972, max: 2000 }
	],
	remoteControlLatencySummary: {
		stages: [
			'input_leg_ms',
			'input_rtt_ms',
			'input_excess_delay_ms',
			'replay_inject_ms',
			'replay_complete_ms',
			'inject_to_capture_ms',
			'capture_interval_ms',
			'capture_to_encoded_ms',
			'encoded_to_packetized_ms',
			'pub_rtt_ms',
			'sub_rtt_ms',
			'video_net_ms',
			'jb_delay_ms',
			'jb_target_ms',
			'decode_ms',
			'processing_ms',
			'receive_to_present_ms',
			'photon_ms'
		],
		suffixes: ['_p50', '_p95', '_max', '_n'],
		counters: ['input_stall_count'],
		dimensions: {
			lk_region: 'free text or none',
			same_edge: ['true', 'false', 'unknown'],
			self_hosted_sfu: ['true', 'false', 'unknown'],
			ice_candidate_type: ['host', 'srflx', 'prflx', 'relay', 'unknown'],
			ice_protocol: ['udp', 'tcp', 'unknown'],
			window_codec: ['h264', 'h265', 'vp8', 'vp9', 'av1', 'unknown'],
			content_change: ['detected', 'unknown']
		},
		alwaysPresent: ['role', 'rc_session_id', 'interval_s', 'final'],
		intervalMs: 60000,
		finalMinSamples: 5,
		maxSummaries: 120,
		logPrefix: 'remote-control-latency-summary:',
		row: 'remote-control-latency-summary: role=host rc_session_id=<id> interval_s=60 final=false replay_inject_ms_p50=3 replay_inject_ms_p95=9 replay_inject_ms_max=20 replay_inject_ms_n=400 replay_complete_ms_p50=5 replay_complete_ms_p95=108 replay_complete_ms_max=240 replay_complete_ms_n=398 input_stall_count=2 window_codec=h264'
	},

	aiChatMessages: {
		topic: 'tavix.ai-chat',
		reliable: true,
		commonKeys: ['v', 'type', 'windowId', 'ownerIdentity'],
		rows: [
			{ type: 'startRequest', authorizedSenders: 'any-participant' },
			{
				type: 'state',
				authorizedSenders: 'window-owner-only',
				active: { active: true, secondsLeft: 240, keys: ['startedBy', 'activeSpeaker'] },
				inactive: { active: false, error: 'disabled' }
			},
			{ type: 'pttStart', authorizedSenders: 'self-only' },
			{ type: 'transcript', authorizedSenders: 'window-owner-only', role: 'assistant', final: true },
			{ type: 'sendText', authorizedSenders: 'any-participant', keys: ['text'] }
		]
	},
	aiChatEndReasons: [
		'stopped',
		'time-limit',
		'disabled',
		'not-shared',
		'busy',
		'rate-limited',
		'hosted-unavailable',
		'offline',
		'mint-failed',
		'model-unavailable',
		'quota',
		'error'
	],

	pluginTopicVectors: {
		accepted: [
			['plugin/tavix.reactions', 'tavix.reactions', null],
			['plugin/tavix.reactions/emoji', 'tavix.reactions', 'emoji'],
			['plugin/acme.my-plugin/history-req', 'acme.my-plugin', 'history-req']
		],
		rejected: [
			'plugin/Tavix.Reactions/emoji',
			'plugin/reactions',
			'plugin/tavix.reactions/a/b',
			'plugin/tavix.reactions/',
			'plugin/tavix.reactions/Emoji',
			'plugin/',
			'tavix.telepointer',
			'plugins/tavix.reactions'
		]
	},
	pluginDataEvent: { event: 'plugin-data', keys: ['topic', 'pluginId', 'sub', 'senderIdentity', 'senderName', 'payloadBase64'] },
	pluginLimits: {
		maxPayloadBytes: 16384,
		lossyPerSecond: 30,
		reliablePerSecond: 10,
		inboundPerSenderPerSecond: 60,
		statePerSecond: 2,
		stateMaxBytes: 2048,
		stateTotalMaxBytes: 8192
	},
	pluginStateMetadata: {
		key: 'plugins',
		entryKeys: ['v', 'src', 'state'],
		sources: ['builtin', 'registry', 'dev'],
		input: {
			'tavix.reactions': { v: '1.0.0', src: 'builtin' },
			'tavix.chat': { v: '1.2.0', src: 'registry', state: { unread: 3 } },
			'acme.dev-thing': { v: '0.1.0', src: 'dev' },
			'Bad.Id': { v: '1.0.0', src: 'builtin' },
			'tavix.broken': { v: '1.0', src: 'builtin' },
			'tavix.unknown-src': { v: '1.0.0', src: 'store' }
		},
		kept: ['tavix.reactions', 'tavix.chat', 'acme.dev-thing']
	},
	pluginStateChangedEvent: { event: 'plugin-state-changed', keys: ['identity', 'plugins'] },

	chatMessages: {
		topic: 'tavix.chat',
		reliable: true,
		rows: [
			{ type: 'msg', to: 'everyone', keys: ['v', 'type', 'id', 'text', 't'] },
			{ type: 'history-req', to: 'everyone', keys: ['v', 'type'] },
			{ type: 'history', to: 'one participant', keys: ['v', 'type', 'messages'], entryKeys: ['id', 'text', 't', 'senderIdentity', 'senderName'] },
			{
				type: 'post',
				to: 'everyone',
				keys: ['v', 'type', 'id', 'text', 't', 'via'],
				example: { text: 'Timer started: standup, 5 min', via: { id: 'tavix.timer', name: 'Timer' } }
			},
			{ type: 'history-posts', to: 'one participant', keys: ['v', 'type', 'messages'], entryKeys: ['id', 'text', 't', 'senderIdentity', 'senderName', 'via'] }
		]
	},
	chatRejectedPayloads: [
		'wrong version (v 2)',
		'unknown type (typing)',
		'blank text',
		'bidirectional override U+202E in text',
		'short id (abc)',
		'negative timestamp',
		'history with one bad entry',
		'text that is not JSON',
		'post without via',
		'post whose via id is not a plug-in id (Timer)',
		'post whose via name holds a bidirectional override',
		'post whose via name is longer than 24 characters',
		'history-posts entry without via'
	],
	chatLimits: { maxTextChars: 2000, maxPayloadBytes: 8192, historyMessages: 50, inboundPerSenderPerSecond: 10, retainedMessages: 500, viaNameMaxChars: 24 },
	chatDataEvent: { event: 'chat-data', keys: ['senderIdentity', 'senderName', 'payloadBase64'] }
} as const;
