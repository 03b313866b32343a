export * from './places';
export * from './SettingsPage';
export * from './rows';
export * from './fields';
export * from './PushPage';
export * from './disclosure';
export * from './confirm';
