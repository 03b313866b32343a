export * from './AsyncButton';
export * from './BringButton';
export * from './Feedback';
export * from '../../lib/format';
export * from './pickerLogic';
export * from './SpacePicker';
export * from './Spinner';
