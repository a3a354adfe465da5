// Builds elements from text only: every value reaches the page through
// text nodes and attributes, never as markup.
export function h(tag, props = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on')) element.addEventListener(key.slice(2), value);
    else if (key === 'class') element.className = value;
    else element.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
  return element;
}

export const button = (label, onclick, props = {}) => h('button', { type: 'button', onclick, ...props }, label);

// A consent checkbox with its label; onChange gets the new checked state.
export const consentBox = (label, checked, onChange) =>
  h('label', { class: 'consent' },
    h('input', { type: 'checkbox', checked, onchange: (event) => onChange(event.target.checked) }), ` ${label}`);
