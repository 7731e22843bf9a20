// The page's bridge to the backend, installed before any script of the page runs. It keeps its own references
// to every built-in it relies on, so a page script that replaces JSON, a prototype's method or the handler
// object later cannot redirect the bridge.
//
// What crosses back for one request is one of:
//   {…}             the envelope; whatever the bridge holds for the command stays;
//   !{…}            the envelope; the bridge forgets what it held for the command;
//   #<id>:{…}       a large envelope the bridge keeps as the command's one remembered answer, known as <id>;
//   @<id>           the same answer as the remembered <id> of this command;
//   +<id>:<new>:[…] the remembered <id> changed member by member, to be remembered as <new>: per member of the
//                   value, in its order, [key, 0] as before, [key, 1, [[start, count]…], [elements…]] the
//                   array's runs of kept elements followed by these, or [key, 2, value] a new value.
// Each request starts with the bridge instance's own random name and a line feed: the backend remembers
// answers for one instance only, so a new page never gets a token for what an earlier page held. A remembered
// answer is handed out again and again, so it is frozen all through.
(() => {
  const handlers = window.webkit.messageHandlers;
  const command = handlers.drovane;
  const windowCommand = handlers.drovaneWindow;
  const post = command.postMessage.bind(command);
  const postWindow = windowCommand.postMessage.bind(windowCommand);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const charCodeAt = String.prototype.charCodeAt;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const text = String;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  const isFrozen = Object.isFrozen;
  const keys = Object.keys;
  const isArray = Array.isArray;
  const Failure = Error;
  const held = Object.create(null);
  const instance = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('');
  const frozen = (value) => {
    if (typeof value !== 'object' || value === null || isFrozen(value)) return value;
    if (isArray(value)) {
      for (let i = 0; i < value.length; i++) frozen(value[i]);
    } else {
      const names = keys(value);
      for (let i = 0; i < names.length; i++) frozen(value[names[i]]);
    }
    return freeze(value);
  };
  const resolve = (cmd, answer) => {
    switch (apply(charCodeAt, answer, [0])) {
      case 0x40: {
        const last = held[cmd];
        if (last === undefined || last.id !== apply(slice, answer, [1])) throw new Failure('unknown answer');
        return last.value;
      }
      case 0x23: {
        const colon = apply(indexOf, answer, [':']);
        const id = apply(slice, answer, [1, colon]);
        const envelope = apply(slice, answer, [colon + 1]);
        const last = held[cmd];
        const value = last !== undefined && last.envelope === envelope ? last.value : frozen(parse(envelope));
        held[cmd] = { id, envelope, value };
        return value;
      }
      case 0x2b: {
        const first = apply(indexOf, answer, [':']);
        const second = apply(indexOf, answer, [':', first + 1]);
        const last = held[cmd];
        if (last === undefined || last.id !== apply(slice, answer, [1, first])) throw new Failure('unknown answer');
        const changes = parse(apply(slice, answer, [second + 1]));
        const before = last.value.value;
        const after = {};
        const put = (object, key, value) =>
          define(object, key, { value, writable: true, enumerable: true, configurable: true });
        for (let i = 0; i < changes.length; i++) {
          const change = changes[i];
          const key = change[0];
          let member = change[2];
          if (change[1] === 0) {
            member = before[key];
          } else if (change[1] === 1) {
            const kept = before[key];
            const runs = change[2];
            const added = change[3];
            member = [];
            for (let r = 0; r < runs.length; r++) {
              for (let k = runs[r][0], end = runs[r][0] + runs[r][1]; k < end; k++) put(member, member.length, kept[k]);
            }
            for (let j = 0; j < added.length; j++) put(member, member.length, added[j]);
          }
          put(after, key, frozen(member));
        }
        const value = frozen({ ok: true, value: after });
        held[cmd] = { id: apply(slice, answer, [first + 1, second]), envelope: undefined, value };
        return value;
      }
      case 0x21:
        delete held[cmd];
        return parse(apply(slice, answer, [1]));
      default:
        return parse(answer);
    }
  };
  const bridge = Object.freeze({
    invoke(cmd, args) {
      const name = text(cmd);
      const asked = post(instance + '\n' + stringify({ cmd: name, args: args === undefined ? {} : args }));
      return apply(then, asked, [(answer) => resolve(name, answer)]);
    },
    closeWindow() {
      return apply(then, postWindow('close'), [(answer) => parse(answer)]);
    },
  });
  Object.defineProperty(window, '__drovane', { value: bridge, writable: false, configurable: false });
})();
