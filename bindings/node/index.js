'use strict';
// Node.js binding of libQOV_POS_SDK_CORE.so on koffi.
//
// The library's state is process-wide: one IP and one USB connection per process, one
// transaction at a time across both, one last failure. The blocking calls (send, wait) run on
// koffi's worker threads, so the event loop stays free and cancel() can end a wait.

const koffi = require('koffi');

const SONAME = 'libQOV_POS_SDK_CORE.so.1';
const LINK_NAME = 'libQOV_POS_SDK_CORE.so';
const PATH_VARIABLE = 'QOV_POS_SDK_LIBRARY';

/** A failure the library reported: its code and message. */
class QovError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'QovError';
    this.code = code;
  }
}

/** Why a wait ended without a reply and without a failure. */
const NoReplyReason = Object.freeze({
  TIMEOUT: 'timeout',
  CANCELLED: 'cancelled',
  NOT_A_REPLY: 'not-a-reply',
});

const NO_REPLY_MESSAGES = {
  [NoReplyReason.TIMEOUT]: (timeoutMs) => `no reply within ${timeoutMs} ms`,
  [NoReplyReason.CANCELLED]: () => 'cancelled',
  [NoReplyReason.NOT_A_REPLY]: () => "the terminal's answer was not a reply",
};

/**
 * The wait ended without a reply and without a failure (code 0); `reason` says why: the
 * time-out passed, this binding's cancel() or close() ended it, or the terminal's answer had a
 * form the library recognises neither as a reply nor as a failure.
 */
class NoReplyError extends QovError {
  constructor(reason = NoReplyReason.NOT_A_REPLY, timeoutMs = undefined) {
    super(0, NO_REPLY_MESSAGES[reason](timeoutMs));
    this.name = 'NoReplyError';
    this.reason = reason;
    this.timeoutMs = timeoutMs;
  }
}

const SIGNATURES = [
  'int32_t QOV_GetErrorCode(void)',
  'const void *QOV_GetErrorMessage(void)',
  'int32_t QOV_InitUsbConnection(const int32_t *key)',
  'int32_t QOV_InitIpConnection(const int32_t *address, const int32_t *key)',
  'void QOV_ReleaseUsbConnection(void)',
  'void QOV_ReleaseIpConnection(void)',
  'int32_t QOV_UpdateKey(const int32_t *key)',
  'int32_t QOV_UpdateIpAddress(const int32_t *address)',
  'int32_t QOV_SendDataByUsb(const int32_t *data, int32_t timeout)',
  'int32_t QOV_SendDataByIp(const int32_t *data, int32_t timeout)',
  'const void *QOV_WaitForResponse(void)',
  'int32_t QOV_CancelWaitingPosTerminal(void)',
  'int32_t QOV_SetLogDirectoryPath(const int32_t *directory)',
  'int32_t QOV_RemoveLogDirectoryPath(void)',
];

/** Each byte becomes one wide character, the form in which the library takes bytes. */
function toWide(text) {
  const bytes = typeof text === 'string' ? Buffer.from(text, 'utf8') : Buffer.from(text);
  const wide = new Int32Array(bytes.length + 1);
  wide.set(bytes);
  return wide;
}

/**
 * Copies a wide text the library returned into bytes at once: it stays valid only until the
 * same thread calls the same function again. The library widens bytes by sign extension.
 */
function fromWide(pointer) {
  const bytes = [];
  if (!pointer) return Buffer.alloc(0);
  for (let offset = 0; ; offset += 4) {
    const c = koffi.decode(pointer, offset, 'int32_t');
    if (c === 0) return Buffer.from(bytes);
    bytes.push(c & 0xff);
  }
}

/** A time-out in ms as the library takes it; the library itself rejects one not above 0. */
function toInt32(timeoutMs) {
  if (!Number.isInteger(timeoutMs) || timeoutMs > 0x7fffffff || timeoutMs < -0x80000000) {
    throw new RangeError(`timeout must be a whole number of milliseconds: ${timeoutMs}`);
  }
  return timeoutMs;
}

/** Runs a koffi function on a worker thread. */
function callAsync(fn, ...args) {
  return new Promise((resolve, reject) => {
    fn.async(...args, (err, result) => (err ? reject(err) : resolve(result)));
  });
}

const loaded = new Map();

/** The loaded shared library with its functions and the state it keeps once per process. */
class Library {
  constructor(path) {
    const lib = koffi.load(path);
    this.path = path;
    this.fn = {};
    for (const signature of SIGNATURES) {
      const fn = lib.func(signature);
      this.fn[signature.match(/(QOV_\w+)\(/)[1]] = fn;
    }
    this.open = { ip: false, usb: false };
    this.transacting = null; // the connection whose transaction is in progress
    this.cancels = 0; // the binding's cancels, so that a wait can tell whether one ended it
  }

  /** Loads the library from path (a file, or a name for the loader to find), once per path. */
  static load(path) {
    if (!loaded.has(path)) loaded.set(path, new Library(path));
    return loaded.get(path);
  }

  /**
   * The library named by QOV_POS_SDK_LIBRARY when it is set (then no other stands in for it),
   * else found by its SONAME, else by its link name.
   */
  static default() {
    const names = process.env[PATH_VARIABLE] ? [process.env[PATH_VARIABLE]] : [SONAME, LINK_NAME];
    let firstFailure;
    for (const name of names) {
      try {
        return Library.load(name);
      } catch (err) {
        firstFailure = firstFailure || err;
      }
    }
    throw firstFailure;
  }

  /** The last failure the library recorded. */
  error() {
    const code = this.fn.QOV_GetErrorCode();
    const message = fromWide(this.fn.QOV_GetErrorMessage()).toString('utf8');
    return new QovError(code, message);
  }

  /** Throws the recorded failure when a call returned other than 0. */
  check(result) {
    if (result !== 0) throw this.error();
  }
}

/** One connection to a terminal; close() releases it. */
class Connection {
  constructor(transport, options) {
    this.lib = (options && options.library) || Library.default();
    if (typeof this.lib === 'string') this.lib = Library.load(this.lib);
    this.transport = transport;
    if (this.lib.open[transport]) {
      const name = transport === 'usb' ? 'a USB' : 'an IP';
      throw new Error(`${name} connection is already open in this process`);
    }
    this.isOpen = false;
  }

  /** Checks the init's result and marks the process's connection of this transport taken. */
  opened(result) {
    this.lib.check(result);
    this.lib.open[this.transport] = true;
    this.isOpen = true;
  }

  /**
   * Releases the connection; harmless when repeated. A pending transact() on it is cancelled
   * first, as the library asks, and rejects with NoReplyError or the failure.
   */
  close() {
    if (!this.isOpen) return;
    this.isOpen = false;
    this.lib.open[this.transport] = false;
    if (this.lib.transacting === this) {
      this.lib.cancels++;
      this.lib.fn.QOV_CancelWaitingPosTerminal();
    }
    this.lib.fn[this.transport === 'usb' ? 'QOV_ReleaseUsbConnection' : 'QOV_ReleaseIpConnection']();
  }

  /** Sends the request, signed, and resolves with the verified reply's bytes. */
  async transactBytes(request, timeoutMs) {
    this.ensureOpen();
    if (this.lib.transacting) throw new Error('a transaction is already in progress in this process');
    this.lib.transacting = this;
    try {
      const send = this.transport === 'usb' ? 'QOV_SendDataByUsb' : 'QOV_SendDataByIp';
      const sent = { at: process.hrtime.bigint(), cancels: this.lib.cancels, timeoutMs };
      this.lib.check(await callAsync(this.lib.fn[send], toWide(request), toInt32(timeoutMs)));
      return await this.awaitReply(sent);
    } finally {
      this.lib.transacting = null;
    }
  }

  /** As transactBytes, the request sent as UTF-8 and the reply decoded as UTF-8. */
  async transact(request, timeoutMs) {
    return (await this.transactBytes(request, timeoutMs)).toString('utf8');
  }

  async awaitReply(sent) {
    const reply = fromWide(await callAsync(this.lib.fn.QOV_WaitForResponse));
    if (reply.length > 0) return reply;
    const error = this.lib.error();
    if (error.code !== 0) throw error;
    // An empty wait without a failure can leave the outcome awaited (a reply of unknown form);
    // the cancel clears it so that the next transaction starts afresh.
    this.lib.fn.QOV_CancelWaitingPosTerminal();
    throw new NoReplyError(this.noReplyReason(sent), sent.timeoutMs);
  }

  /**
   * What the library does not tell: a cancel of the binding's since the send, else a time-out
   * when it has passed since the send, else an answer that was not a reply.
   */
  noReplyReason(sent) {
    if (this.lib.cancels !== sent.cancels) return NoReplyReason.CANCELLED;
    const elapsedMs = Number(process.hrtime.bigint() - sent.at) / 1e6;
    if (elapsedMs >= sent.timeoutMs) return NoReplyReason.TIMEOUT;
    return NoReplyReason.NOT_A_REPLY;
  }

  /**
   * Ends a pending transact() (its wait, or its send stuck connecting), which then rejects with
   * NoReplyError and the reason 'cancelled'; resolves once the wait has ended. Harmless when
   * nothing is awaited.
   */
  async cancel() {
    this.lib.cancels++;
    await callAsync(this.lib.fn.QOV_CancelWaitingPosTerminal);
  }

  /** Replaces the key used from the next request on. */
  updateKey(key) {
    this.ensureOpen();
    this.lib.check(this.lib.fn.QOV_UpdateKey(toWide(key)));
  }

  /** Logs to hourly files in directory, created with its parents when missing. */
  setLogDirectory(directory) {
    this.ensureOpen();
    this.lib.check(this.lib.fn.QOV_SetLogDirectoryPath(toWide(directory)));
  }

  /** Stops logging. */
  removeLogDirectory() {
    this.lib.fn.QOV_RemoveLogDirectoryPath();
  }

  ensureOpen() {
    if (!this.isOpen) throw new Error('the connection is closed');
  }
}

/** A terminal on the network: requests to its port 9002, replies on this host's 9005. */
class IpConnection extends Connection {
  constructor(address, key, options) {
    super('ip', options);
    this.opened(this.lib.fn.QOV_InitIpConnection(toWide(address), toWide(key)));
  }

  /** Replaces the terminal's address from the next request on. */
  updateIpAddress(address) {
    this.ensureOpen();
    this.lib.check(this.lib.fn.QOV_UpdateIpAddress(toWide(address)));
  }
}

/** A terminal on a USB serial port, found by its USB identity. */
class UsbConnection extends Connection {
  constructor(key, options) {
    super('usb', options);
    this.opened(this.lib.fn.QOV_InitUsbConnection(toWide(key)));
  }
}

module.exports = {
  Library,
  QovError,
  NoReplyError,
  NoReplyReason,
  Connection,
  IpConnection,
  UsbConnection,
  SONAME,
  LINK_NAME,
  PATH_VARIABLE,
};
