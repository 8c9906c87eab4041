// Small helpers for drawing: elements from attributes, ids from names.

export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

// Ids from names: names are letters, digits, '-', '_' and '.'.
export const id = (...parts) => parts.join('-').replace(/[^A-Za-z0-9_-]/g, '_');
