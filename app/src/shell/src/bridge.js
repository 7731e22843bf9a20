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
// The answer's text arrives as the message of the reply's error: the backend hands the page no script value
// (WebKit may have dropped the context such a value was made in by the time a slow command answers), so a
// refused reply is how every answer comes, and a fulfilled one is none of ours.
// Each request starts with the bridge instance's own random name and a line feed: the backend remembers
// answers for one instance only, so a new page never gets a token for what an earlier page held. A remembered
// answer is handed out again and again, so nothing the page does to it may change it (see `remember`).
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
  const describe = Object.getOwnPropertyDescriptor;
  const prototypeOf = Object.getPrototypeOf;
  const isFrozen = Object.isFrozen;
  const keys = Object.keys;
  const ArrayType = Array;
  const arrays = Array.prototype;
  const isArray = Array.isArray;
  const arraySlice = Array.prototype.slice;
  const copyWithin = Array.prototype.copyWithin;
  const species = Symbol.species;
  const makeSpecies = describe(Array, species).get;
  const Failure = Error;
  const held = Object.create(null);
  const instance = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('');
  const put = (object, key, value) => define(object, key, { value, writable: true, enumerable: true, configurable: true });
  // Freezes `value` and everything inside it; with `open`, the arrays that are members of `value` itself stay
  // unfrozen (see `remember`), their elements frozen.
  const frozen = (value, open) => {
    if (typeof value !== 'object' || value === null || isFrozen(value)) return value;
    if (isArray(value)) {
      for (let i = 0; i < value.length; i++) frozen(value[i]);
    } else {
      const names = keys(value);
      for (let i = 0; i < names.length; i++) {
        const member = value[names[i]];
        if (open && isArray(member)) {
          for (let j = 0; j < member.length; j++) frozen(member[j]);
        } else {
          frozen(member);
        }
      }
    }
    return freeze(value);
  };
  // Elements `start` to `end` of one of the bridge's own dense arrays, as a new plain array. `slice` makes its
  // array through the constructor the page can reach, so it is used only while that is the built-in one.
  const copy = (array, start, end) => {
    const constructor = describe(arrays, 'constructor');
    const made = describe(ArrayType, species);
    if (constructor !== undefined && constructor.value === ArrayType && made !== undefined && made.get === makeSpecies) {
      return apply(arraySlice, array, [start, end]);
    }
    const out = [];
    for (let k = start; k < end; k++) put(out, out.length, array[k]);
    return out;
  };
  // JavaScriptCore freezes an array by moving its elements into a map, which made freezing the feed's arrays
  // and every later walk over them the largest part of a poll at the store's cap. So the arrays that are the
  // value's members are handed out unfrozen, and the bridge keeps its own copy of each (`kept`): an answer is
  // handed out again only while those arrays still hold exactly the kept elements, and rebuilt from the
  // copies otherwise. Everything else is frozen, so the elements themselves cannot change.
  const remember = (cmd, id, envelope, value) => {
    const kept = Object.create(null);
    const inner = value.value;
    if (value.ok === true && typeof inner === 'object' && inner !== null && !isArray(inner)) {
      const names = keys(inner);
      for (let i = 0; i < names.length; i++) {
        const member = inner[names[i]];
        if (isArray(member)) kept[names[i]] = copy(member, 0, member.length);
      }
    }
    held[cmd] = { id, envelope, value, kept };
    return value;
  };
  // Whether `theirs`, an array handed out, still holds exactly the elements of `mine`, the bridge's copy.
  const holds = (theirs, mine) => {
    if (!isArray(theirs) || prototypeOf(theirs) !== arrays || theirs.length !== mine.length) return false;
    for (let k = 0; k < mine.length; k++) if (theirs[k] !== mine[k]) return false;
    return true;
  };
  const intact = (last) => {
    const names = keys(last.kept);
    for (let i = 0; i < names.length; i++) if (!holds(last.value.value[names[i]], last.kept[names[i]])) return false;
    return true;
  };
  // The held answer as it was given, rebuilt from the kept copies if the page changed its arrays.
  const again = (last) => {
    if (intact(last)) return last.value;
    const inner = last.value.value;
    const after = {};
    const names = keys(inner);
    for (let i = 0; i < names.length; i++) {
      const mine = last.kept[names[i]];
      put(after, names[i], mine === undefined ? inner[names[i]] : copy(mine, 0, mine.length));
    }
    last.value = freeze({ ok: true, value: freeze(after) });
    return last.value;
  };
  const resolve = (cmd, answer) => {
    switch (apply(charCodeAt, answer, [0])) {
      case 0x40: {
        const last = held[cmd];
        if (last === undefined || last.id !== apply(slice, answer, [1])) throw new Failure('unknown answer');
        return again(last);
      }
      case 0x23: {
        const colon = apply(indexOf, answer, [':']);
        const id = apply(slice, answer, [1, colon]);
        const envelope = apply(slice, answer, [colon + 1]);
        const last = held[cmd];
        if (last !== undefined && last.envelope === envelope) {
          const value = again(last);
          last.id = id;
          return value;
        }
        const value = parse(envelope);
        if (value.ok === true && typeof value.value === 'object' && value.value !== null) frozen(value.value, true);
        return remember(cmd, id, envelope, frozen(value));
      }
      case 0x2b: {
        const first = apply(indexOf, answer, [':']);
        const second = apply(indexOf, answer, [':', first + 1]);
        const last = held[cmd];
        if (last === undefined || last.id !== apply(slice, answer, [1, first])) throw new Failure('unknown answer');
        const changes = parse(apply(slice, answer, [second + 1]));
        const before = last.value.value;
        const after = {};
        const kept = Object.create(null);
        for (let i = 0; i < changes.length; i++) {
          const change = changes[i];
          const key = change[0];
          const mine = last.kept[key];
          let member = change[2];
          if (change[1] === 0) {
            member = mine === undefined || holds(before[key], mine) ? before[key] : copy(mine, 0, mine.length);
            if (mine !== undefined) kept[key] = mine;
          } else if (change[1] === 1) {
            // The runs are in order, so each moves down to where the kept elements before it end.
            const runs = change[2];
            const added = change[3];
            if (runs.length === 1) {
              member = copy(mine, runs[0][0], runs[0][0] + runs[0][1]);
            } else {
              member = copy(mine, 0, mine.length);
              let at = 0;
              for (let r = 0; r < runs.length; r++) {
                apply(copyWithin, member, [at, runs[r][0], runs[r][0] + runs[r][1]]);
                at += runs[r][1];
              }
              member.length = at;
            }
            for (let j = 0; j < added.length; j++) put(member, member.length, frozen(added[j]));
            kept[key] = copy(member, 0, member.length);
          } else if (isArray(member)) {
            for (let j = 0; j < member.length; j++) frozen(member[j]);
            kept[key] = copy(member, 0, member.length);
          } else {
            member = frozen(member);
          }
          put(after, key, member);
        }
        const value = freeze({ ok: true, value: freeze(after) });
        held[cmd] = { id: apply(slice, answer, [first + 1, second]), envelope: undefined, value, kept };
        return value;
      }
      case 0x21:
        delete held[cmd];
        return parse(apply(slice, answer, [1]));
      default:
        return parse(answer);
    }
  };
  // The answer a refused reply carries: the error's own message, read without anything the page can replace.
  const answerOf = (failure) => {
    const message = typeof failure === 'object' && failure !== null ? describe(failure, 'message') : undefined;
    if (message === undefined || typeof message.value !== 'string') throw failure;
    return message.value;
  };
  const notAnAnswer = () => {
    throw new Failure('unknown answer');
  };
  const bridge = Object.freeze({
    invoke(cmd, args) {
      const name = text(cmd);
      const asked = post(instance + '\n' + stringify({ cmd: name, args: args === undefined ? {} : args }));
      return apply(then, asked, [notAnAnswer, (failure) => resolve(name, answerOf(failure))]);
    },
    closeWindow() {
      return apply(then, postWindow('close'), [notAnAnswer, (failure) => parse(answerOf(failure))]);
    },
  });
  Object.defineProperty(window, '__drovane', { value: bridge, writable: false, configurable: false });
})();