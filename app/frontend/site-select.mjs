// The sign-in website picker: the first offered origin until the picker itself comes.
export function pickSite(origins) {
  return Array.isArray(origins) && typeof origins[0] === "string" ? origins[0] : "";
}
