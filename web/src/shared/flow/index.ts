export * from './flowLogic';
export * from './Flow';
export * from './FlowStep';
export * from './pieces';
