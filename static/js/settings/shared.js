// What the cards of the settings page share: the signed-in user, the lists
// the administrators' forms offer, and the form builders.
import { el } from '../global.js';

export const $ = (id) => document.getElementById(id);

// Filled as the cards load: roles and projects feed the user form, the
// managed root the project form.
export const state = { signedInUser: null, roles: [], projects: [], rootPath: '' };

let fieldCount = 0;
// A fresh id for a form control, so labels and hints can point at it.
export const nextId = () => `settings-field-${++fieldCount}`;

export function field(labelText, control, { hint } = {}) {
  const hintNode = hint ? el('span', { class: 'hint', id: `${control.id}-hint`, text: hint }) : null;
  if (hintNode) control.setAttribute('aria-describedby', hintNode.id);
  return el('div', { class: 'field' }, el('label', { for: control.id, text: labelText }), control, hintNode);
}

export function textInput(value, props = {}) {
  return el('input', {
    id: nextId(), type: 'text', value: value ?? '', spellcheck: 'false', autocomplete: 'off', ...props,
  });
}

// A select of [value, label] pairs. A current value outside the choices is
// kept as an extra choice, so that opening and saving a record never changes
// a level silently; the console then says whether it accepts it.
export function selectInput(options, value, props = {}) {
  const select = el('select', { id: nextId(), ...props });
  const choices = [...options];
  if (value && !choices.some(([v]) => v === value)) choices.unshift([value, `${value} (current)`]);
  for (const [v, labelText] of choices) select.append(el('option', { value: v, text: labelText }));
  if (choices.length) select.value = value && choices.some(([v]) => v === value) ? value : choices[0][0];
  return select;
}

export function checkbox(labelText, checked) {
  const input = el('input', { type: 'checkbox', id: nextId(), checked: Boolean(checked) });
  return { input, node: el('label', { class: 'check', for: input.id }, input, labelText) };
}

export const LEVELS = {
  terminal: [['read', 'Read'], ['write', 'Write'], ['full', 'Full']],
  files: [['read', 'Read'], ['write', 'Write']],
  capability: [['none', 'None'], ['read', 'Read'], ['write', 'Write']],
  readOnly: [['none', 'None'], ['read', 'Read']],
  autopull: [['none', 'None'], ['enabled', 'Enabled']],
  volume: [['none', 'None'], ['remove', 'May remove volumes']],
  domainMode: [['none', 'No domains'], ['all', 'All domains'], ['assigned', 'Assigned domains']],
  domainLevel: [['read', 'Read'], ['write', 'Write']],
  projectGlobal: [['read', 'Read'], ['write', 'Write']],
  projectArea: [['none', 'None'], ['read', 'Read'], ['write', 'Write']],
};
