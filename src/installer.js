// Placeholder for the set-up wizard.
export {};
